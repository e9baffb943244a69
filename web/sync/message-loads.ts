// Loading a session's record and message pages: one load per session, a
// newer sync aborting the others, pages merged with the stream and with the
// optimistic messages, and the prefetched state adopted.
import { batch } from "solid-js";
import { reconcile } from "solid-js/store";
import { retry } from "../sdk/errors";
import { cacheIndexOf, rawOf } from "./cache";
import { mergeOptimistic } from "./optimistic";
import { byId, MessageOrder, SortedSearch } from "./order";
import { cacheKey, getSessionPrefetch, getSessionPrefetchPromise, setSessionPrefetch } from "./prefetch";
import { withHeldDeltas } from "./reducers";
import { mergeStream, sortParts, type Page, type Touched } from "./stream-merge";
import type { SyncEviction } from "./sync-eviction";
import { isSeen, type SyncState } from "./sync-state";
import type { SyncStores } from "./sync-stores";
import { PAGE_SIZE, type MessageInfo, type MessagePart, type SessionInfo, type SyncClient } from "./types";

/** One page of a session's messages, oldest first, with the cursor of the next older page. */
export async function fetchMessages(
  client: SyncClient,
  sessionID: string,
  limit: number,
  before: string | undefined,
  signal: AbortSignal,
): Promise<Page> {
  const answer = await retry(() =>
    client.session.messages({ sessionID, limit, ...(before ? { before } : {}) }, { signal }),
  );
  const items = (Array.isArray(answer.data) ? answer.data : []) as { info?: MessageInfo; parts?: MessagePart[] }[];
  const kept = items.flatMap((item) => (item?.info?.id ? [{ info: item.info, parts: item.parts ?? [] }] : []));
  const messages = kept.map((item) => item.info).sort(MessageOrder.compare);
  const parts = new Map(kept.map((item) => [item.info.id, sortParts(item.parts)]));
  return { messages, parts, cursor: answer.response.headers.get("x-next-cursor") ?? undefined };
}

export interface LoadRequest {
  client: SyncClient;
  limit: number;
  /** The cursor of the page to load; the newest page without it. */
  before?: string;
  /** "prepend" keeps the loaded messages beside an older page. */
  mode: "replace" | "prepend";
}

export interface SyncRequest {
  directory: string;
  client: SyncClient;
  force: boolean;
}

export interface MessageLoadsDeps {
  state: SyncState;
  stores: SyncStores;
  eviction: SyncEviction;
}

export function createMessageLoads({ state, stores, eviction }: MessageLoadsDeps) {
  const { paging, setPaging, loads } = state;

  /** The prefetched paging of a session whose messages are held and that has no paging of its own. */
  function adopt(dir: string, sessionID: string): void {
    const key = cacheKey(dir, sessionID);
    const record = getSessionPrefetch(dir, sessionID);
    const pair = stores.existing(dir);
    if (record && pair && pair[0].message[sessionID] !== undefined && paging[key] === undefined)
      setPaging(key, { limit: record.limit, cursor: record.cursor, complete: record.complete, loading: false });
  }

  async function load(dir: string, sessionID: string, request: LoadRequest): Promise<void> {
    const key = cacheKey(dir, sessionID);
    if (paging[key]?.loading && loads.has(key)) return;
    const controller = new AbortController();
    loads.set(key, controller);
    setPaging(key, (old) => ({
      limit: old?.limit ?? 0,
      cursor: old?.cursor,
      complete: old?.complete ?? false,
      loading: true,
    }));
    const [s, set] = stores.pairOf(dir);
    const index = cacheIndexOf(s);
    const touched: Touched = { messages: new Set(), parts: new Map() };
    const unfollow = index.follow((change) => {
      if (change.sessionID !== sessionID) return;
      if (!("partID" in change)) touched.messages.add(change.messageID);
      else {
        let ids = touched.parts.get(change.messageID);
        if (!ids) touched.parts.set(change.messageID, (ids = new Set()));
        ids.add(change.partID);
      }
    });
    try {
      const fetched = await fetchMessages(request.client, sessionID, request.limit, request.before, controller.signal);
      unfollow();
      if (controller.signal.aborted || !isSeen(state, dir, sessionID)) return;
      const raw = rawOf(s);
      const current = {
        messages: raw.message[sessionID] ?? [],
        parts: (messageID: string) => raw.part[messageID],
        withHeld: (part: MessagePart) => withHeldDeltas(s, part),
      };
      const page = mergeStream(current, mergeOptimistic(state, key, fetched), touched, {
        prepend: request.mode === "prepend",
      });
      const messages = page.messages;
      const complete = page.cursor === undefined;
      batch(() => {
        set("message", sessionID, reconcile(messages, { key: "id" }));
        for (const [id, parts] of page.parts) set("part", id, reconcile(parts, { key: "id" }));
        setPaging(key, { limit: messages.length, cursor: page.cursor, complete, loading: true });
      });
      for (const id of page.parts.keys()) index.touchMessage(sessionID, id);
      for (const m of messages) index.note(sessionID, m.id);
      index.bump(sessionID);
      setSessionPrefetch(dir, sessionID, { limit: messages.length, cursor: page.cursor, complete });
      eviction.bound(dir, s, sessionID);
    } catch (error) {
      if (!controller.signal.aborted) throw error;
    } finally {
      unfollow();
      // An aborted load's key may already belong to a newer load.
      if (loads.get(key) === controller) {
        loads.delete(key);
        if (isSeen(state, dir, sessionID)) {
          if (paging[key]) setPaging(key, "loading", false);
        } else setPaging(key, undefined);
      }
    }
  }

  function abortOthers(except: string): void {
    for (const [key, controller] of loads)
      if (key !== except) {
        controller.abort();
        loads.delete(key);
        state.aborted.add(key);
        if (paging[key]) setPaging(key, "loading", false);
      }
  }

  /** The session's record and newest page, loaded unless held (or with `force` anyway). */
  function sync(sessionID: string, request: SyncRequest): Promise<void> {
    const { directory: dir, client, force } = request;
    const key = cacheKey(dir, sessionID);
    const { pair, release } = stores.borrow(dir);
    const [s, set] = pair;
    abortOthers(key);
    eviction.touch(dir, sessionID);
    adopt(dir, sessionID);
    const running = state.syncs.get(key);
    // A running sync whose message load was aborted would end with nothing: start anew after it.
    const restart = state.aborted.delete(key);
    if (running && !force && !restart) {
      release();
      return running;
    }
    const run = async () => {
      if (running) await running.catch(() => undefined);
      const prefetch = getSessionPrefetchPromise(dir, sessionID);
      if (prefetch) {
        await prefetch.catch(() => undefined);
        adopt(dir, sessionID);
      }
      const listed = SortedSearch.search(s.session, sessionID, byId).found;
      const held = s.message[sessionID] !== undefined && paging[key] !== undefined;
      if (listed && held && !force) return;
      const work: Promise<unknown>[] = [];
      if (!listed || force)
        work.push(
          retry(() => client.session.get({ sessionID })).then((r) => {
            const info = r.data as SessionInfo | undefined;
            if (!info?.id || !isSeen(state, dir, sessionID)) return;
            set("session", (list) => {
              const next = [...list];
              SortedSearch.insert(next, info, byId);
              return next;
            });
          }),
        );
      if (!held || force)
        work.push(load(dir, sessionID, { client, limit: paging[key]?.limit || PAGE_SIZE, mode: "replace" }));
      await Promise.all(work);
    };
    const promise = run().finally(() => {
      release();
      if (state.syncs.get(key) === promise) state.syncs.delete(key);
    });
    state.syncs.set(key, promise);
    return promise;
  }

  return { load, sync };
}
