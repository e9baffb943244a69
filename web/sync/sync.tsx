// The per-directory `Sync` context: one session's record, message pages,
// diffs and todos on demand, optimistic messages, and the eviction of the
// cached data of sessions not looked at recently.
import { batch, getOwner, onCleanup, runWithOwner } from "solid-js";
import { createStore, produce, reconcile } from "solid-js/store";
import type { OstrapodClient } from "../sdk/client";
import { retry } from "../sdk/errors";
import {
  BYTES_PER_DIRECTORY,
  cacheIndexOf,
  dropSessionCaches,
  pickSessionByteEvictions,
  pickSessionCacheEvictions,
  SESSIONS_PER_DIRECTORY,
  type Measured,
} from "./cache";
import { emptyPair, type DirectoryPair, type GlobalSync } from "./global-sync";
import { byId, MessageOrder, newestIdFirst, SortedSearch, upsertOrdered } from "./order";
import {
  cacheKey,
  clearSessionPrefetch,
  getSessionPrefetch,
  getSessionPrefetchPromise,
  setSessionPrefetch,
} from "./prefetch";
import type { MessageInfo, MessagePart, Rec, SessionInfo } from "./types";

export const PAGE_SIZE = 20;
export const TRACKED_DIRECTORIES = 30;
export const SESSION_FETCH_STEP = 10;

type Client = OstrapodClient<true>;

export interface SyncDeps {
  global: GlobalSync;
  directory: string;
  client: Client;
  createClient(options: { directory: string; throwOnError: true }): Client;
  /** Sessions the views want kept whatever the evictions and trims pick (the open one, the sidebar's). */
  preserve?: () => ReadonlySet<string> | undefined;
  now?: () => number;
}

interface Paging {
  limit: number;
  cursor?: string;
  complete: boolean;
  loading: boolean;
}

interface Page {
  messages: MessageInfo[];
  parts: Map<string, MessagePart[]>;
  cursor?: string;
}

interface Optimistic {
  message: MessageInfo;
  parts: MessagePart[];
}

const sortParts = (parts: MessagePart[]) => parts.filter((p) => p?.id).sort(MessageOrder.part);

/** One page of a session's messages, oldest first, with the cursor of the next older page. */
export async function fetchMessages(
  client: Client,
  sessionID: string,
  limit: number,
  before: string | undefined,
  signal: AbortSignal,
): Promise<Page> {
  const answer = await retry(() =>
    client.session.messages({ sessionID, limit, ...(before ? { before } : {}) }, { signal }),
  );
  const items = (Array.isArray(answer.data) ? answer.data : []) as { info?: MessageInfo; parts?: MessagePart[] }[];
  const kept = items.filter((item) => item?.info?.id);
  const messages = kept.map((item) => item.info!).sort(MessageOrder.compare);
  const parts = new Map(kept.map((item) => [item.info!.id, sortParts(item.parts ?? [])]));
  return { messages, parts, cursor: answer.response.headers.get("x-next-cursor") ?? undefined };
}

export function createSync(deps: SyncDeps) {
  const { global, directory } = deps;
  const now = deps.now ?? Date.now;
  const owner = getOwner();

  const obtain = (dir: string): DirectoryPair => {
    try {
      return runWithOwner(owner, () => global.child(dir))!;
    } catch (error) {
      console.warn("Falling back to empty sync child store", { directory: dir, error });
      return emptyPair();
    }
  };
  const preserved = () => deps.preserve?.() ?? undefined;
  // Trims of the global store spare the sessions this context has seen or preserves.
  const unkeep = new Map<string, () => void>();
  const keepIn = (dir: string) => {
    if (!unkeep.has(dir))
      unkeep.set(
        dir,
        global.session.keep(dir, (id) => isSeen(dir, id) || (preserved()?.has(id) ?? false)),
      );
  };
  const own = obtain(directory);
  const pairs = new Map<string, DirectoryPair>([[directory, own]]);
  const pairFor = (dir: string) => {
    let pair = pairs.get(dir);
    if (!pair) pairs.set(dir, (pair = obtain(dir)));
    keepIn(dir);
    return pair;
  };
  keepIn(directory);
  const [store, setStore] = own;

  const [paging, setPaging] = createStore<Record<string, Paging | undefined>>({});
  const loads = new Map<string, AbortController>();
  const optimistic = new Map<string, Map<string, Optimistic>>();
  const seen = new Map<string, Set<string>>();
  // Each seen session's size estimate, by directory, taken again when its page arrives.
  const sizes = new Map<string, Map<string, Measured>>();
  const syncs = new Map<string, Promise<void>>();
  const diffs = new Map<string, Promise<void>>();
  const todos = new Map<string, Promise<void>>();

  const isSeen = (dir: string, id: string) => seen.get(dir)?.has(id) ?? false;
  const clientOf = (dir: string) =>
    dir === directory ? deps.client : deps.createClient({ directory: dir, throwOnError: true });

  function evictSessions(dir: string, ids: string[]): void {
    if (!ids.length) return;
    clearSessionPrefetch(dir, ids);
    const keys = ids.map((id) => cacheKey(dir, id));
    for (const key of keys) {
      loads.get(key)?.abort();
      loads.delete(key);
      optimistic.delete(key);
    }
    for (const id of ids) {
      global.todo.set(id, undefined);
      sizes.get(dir)?.delete(id);
    }
    const pair = pairs.get(dir);
    if (pair) dropSessionCaches(pair[0], pair[1], ids);
    setPaging(
      produce((all) => {
        for (const key of keys) delete all[key];
      }),
    );
  }

  function touch(dir: string, sessionID: string): void {
    let sessions = seen.get(dir);
    if (sessions) seen.delete(dir);
    else sessions = new Set();
    seen.set(dir, sessions);
    if (seen.size > TRACKED_DIRECTORIES) {
      const [oldest, dropped] = seen.entries().next().value as [string, Set<string>];
      seen.delete(oldest);
      evictSessions(oldest, [...dropped]);
      sizes.delete(oldest);
    }
    evictSessions(dir, pickSessionCacheEvictions(sessions, sessionID, preserved(), SESSIONS_PER_DIRECTORY));
  }

  function adopt(dir: string, sessionID: string): void {
    const key = cacheKey(dir, sessionID);
    const record = getSessionPrefetch(dir, sessionID);
    const [s] = pairFor(dir);
    if (record && s.message[sessionID] !== undefined && paging[key] === undefined)
      setPaging(key, { limit: record.limit, cursor: record.cursor, complete: record.complete, loading: false });
  }

  /** The page with the session's optimistic messages merged in; confirmed ones are forgotten. */
  function mergeOptimistic(key: string, page: Page): Page {
    const entries = optimistic.get(key);
    if (!entries?.size) return page;
    const messages = [...page.messages];
    const parts = new Map(page.parts);
    for (const [id, entry] of entries) {
      const served = parts.get(id);
      if (MessageOrder.index(messages, id) < 0) {
        // Copies: the store takes what it is given and later answers change it in place.
        messages.splice(MessageOrder.place(messages, entry.message), 0, { ...entry.message });
        parts.set(id, [...entry.parts]);
        continue;
      }
      const ids = new Set((served ?? []).map((p) => p.id));
      if (entry.parts.every((p) => ids.has(p.id))) {
        entries.delete(id);
        continue;
      }
      const mine = new Set(entry.parts.map((p) => p.id));
      parts.set(id, sortParts([...entry.parts, ...(served ?? []).filter((p) => !mine.has(p.id))]));
    }
    if (!entries.size) optimistic.delete(key);
    return { ...page, messages, parts };
  }

  async function loadMessages(
    dir: string,
    sessionID: string,
    client: Client,
    limit: number,
    before?: string,
    mode: "replace" | "prepend" = "replace",
  ): Promise<void> {
    const key = cacheKey(dir, sessionID);
    if (paging[key]?.loading) return;
    const controller = new AbortController();
    loads.set(key, controller);
    setPaging(key, (old) => ({
      limit: old?.limit ?? 0,
      cursor: old?.cursor,
      complete: old?.complete ?? false,
      loading: true,
    }));
    const [s, set] = pairFor(dir);
    try {
      const fetched = await fetchMessages(client, sessionID, limit, before, controller.signal);
      if (controller.signal.aborted || !isSeen(dir, sessionID)) return;
      const page = mergeOptimistic(key, fetched);
      let messages = page.messages;
      if (mode === "prepend") {
        const held = new Map((s.message[sessionID] ?? []).map((m) => [m.id, m]));
        for (const m of messages) held.set(m.id, m);
        messages = [...held.values()].sort(MessageOrder.compare);
      }
      const complete = page.cursor === undefined;
      batch(() => {
        set("message", sessionID, reconcile(messages, { key: "id" }));
        for (const [id, parts] of page.parts) set("part", id, reconcile(parts, { key: "id" }));
        setPaging(key, { limit: messages.length, cursor: page.cursor, complete, loading: true });
      });
      const index = cacheIndexOf(s);
      for (const m of messages) index.note(sessionID, m.id);
      index.bump(sessionID);
      setSessionPrefetch(dir, sessionID, { limit: messages.length, cursor: page.cursor, complete });
      const sessions = seen.get(dir);
      if (sessions) {
        let known = sizes.get(dir);
        if (!known) sizes.set(dir, (known = new Map()));
        evictSessions(dir, pickSessionByteEvictions(s, sessions, sessionID, preserved(), BYTES_PER_DIRECTORY, known));
      }
    } catch (error) {
      if (!controller.signal.aborted) throw error;
    } finally {
      if (loads.get(key) === controller) loads.delete(key);
      if (isSeen(dir, sessionID)) {
        if (paging[key]) setPaging(key, "loading", false);
      } else setPaging(key, undefined);
    }
  }

  function abortOtherLoads(except: string): void {
    for (const [key, controller] of loads)
      if (key !== except) {
        controller.abort();
        loads.delete(key);
      }
  }

  function sync(sessionID: string, opts: { directory?: string; force?: boolean } = {}): Promise<void> {
    const dir = opts.directory ?? directory;
    const key = cacheKey(dir, sessionID);
    const client = clientOf(dir);
    const [s, set] = pairFor(dir);
    abortOtherLoads(key);
    touch(dir, sessionID);
    adopt(dir, sessionID);
    const running = syncs.get(key);
    if (running && !opts.force) return running;
    const run = async () => {
      if (running) await running.catch(() => undefined);
      const prefetch = getSessionPrefetchPromise(dir, sessionID);
      if (prefetch) {
        await prefetch.catch(() => undefined);
        adopt(dir, sessionID);
      }
      const listed = SortedSearch.search(s.session, sessionID, byId).found;
      const held = s.message[sessionID] !== undefined && paging[key] !== undefined;
      if (listed && held && !opts.force) return;
      const work: Promise<unknown>[] = [];
      if (!listed || opts.force)
        work.push(
          retry(() => client.session.get({ sessionID })).then((r) => {
            const info = r.data as SessionInfo | undefined;
            if (!info?.id || !isSeen(dir, sessionID)) return;
            set("session", (list) => {
              const next = [...list];
              SortedSearch.insert(next, info, byId);
              return next;
            });
          }),
        );
      if (!held || opts.force) work.push(loadMessages(dir, sessionID, client, paging[key]?.limit || PAGE_SIZE));
      await Promise.all(work);
    };
    const promise = run().finally(() => {
      if (syncs.get(key) === promise) syncs.delete(key);
    });
    syncs.set(key, promise);
    return promise;
  }

  function once(map: Map<string, Promise<void>>, key: string, work: () => Promise<void>): Promise<void> {
    const running = map.get(key);
    if (running) return running;
    const promise = work().finally(() => map.delete(key));
    map.set(key, promise);
    return promise;
  }

  function diff(sessionID: string, opts: { force?: boolean } = {}): Promise<void> {
    touch(directory, sessionID);
    if (store.session_diff[sessionID] !== undefined && !opts.force) return Promise.resolve();
    return once(diffs, cacheKey(directory, sessionID), async () => {
      const r = await retry(() => deps.client.session.diff({ sessionID }));
      if (isSeen(directory, sessionID))
        setStore("session_diff", sessionID, reconcile((r.data ?? []) as Rec[] as never, { key: "file" }));
    });
  }

  function todo(sessionID: string, opts: { force?: boolean } = {}): Promise<void> {
    touch(directory, sessionID);
    const local = store.todo[sessionID];
    if (local !== undefined) {
      if (global.data.session_todo[sessionID] === undefined) global.todo.set(sessionID, [...local]);
      if (!opts.force) return Promise.resolve();
    }
    const shared = global.data.session_todo[sessionID];
    if (shared !== undefined) setStore("todo", sessionID, reconcile([...shared], { key: "id" }));
    return once(todos, cacheKey(directory, sessionID), async () => {
      const r = await retry(() => deps.client.session.todo({ sessionID }));
      if (!isSeen(directory, sessionID)) return;
      const list = (r.data ?? []) as { id: string }[];
      setStore("todo", sessionID, reconcile(list, { key: "id" }));
      global.todo.set(sessionID, list);
    });
  }

  function addOptimistic(dir: string | undefined, sessionID: string, message: MessageInfo, parts: MessagePart[]): void {
    const d = dir ?? directory;
    const key = cacheKey(d, sessionID);
    let entries = optimistic.get(key);
    if (!entries) optimistic.set(key, (entries = new Map()));
    const sorted = sortParts([...parts]);
    entries.set(message.id, { message, parts: sorted });
    const [, set] = pairFor(d);
    batch(() => {
      set(
        produce((s) => {
          upsertOrdered((s.message[sessionID] ??= []), { ...message }, MessageOrder.place);
        }),
      );
      set("part", message.id, [...sorted]);
    });
    cacheIndexOf(pairFor(d)[0]).note(sessionID, message.id);
    cacheIndexOf(pairFor(d)[0]).bump(sessionID);
  }

  function removeOptimistic(dir: string | undefined, sessionID: string, messageID: string): void {
    const d = dir ?? directory;
    optimistic.get(cacheKey(d, sessionID))?.delete(messageID);
    const [s, set] = pairFor(d);
    set(
      produce((s) => {
        const list = s.message[sessionID];
        const at = list ? MessageOrder.index(list, messageID) : -1;
        if (list && at >= 0) list.splice(at, 1);
        delete s.part[messageID];
      }),
    );
    cacheIndexOf(s).forgetMessage(messageID);
    cacheIndexOf(s).bump(sessionID);
  }

  onCleanup(() => {
    for (const controller of loads.values()) controller.abort();
    loads.clear();
    seen.clear();
    for (const end of unkeep.values()) end();
    unkeep.clear();
  });

  return {
    data: store,
    set: setStore,
    get status() {
      return store.status;
    },
    ready: () => store.status !== "loading",
    project: () => global.data.project.find((p) => p.id === store.project),
    directory: () => store.path.directory,
    absolute: (path: string) => `${store.path.directory}/${path}`.replace("//", "/"),
    session: {
      get: (sessionID: string) => {
        const at = SortedSearch.search(store.session, sessionID, byId);
        return at.found ? store.session[at.index] : undefined;
      },
      sync,
      diff,
      todo,
      history: {
        more(sessionID: string): boolean {
          const p = paging[cacheKey(directory, sessionID)];
          return store.message[sessionID] !== undefined && !!p && !p.complete && !!p.cursor;
        },
        loading: (sessionID: string) => paging[cacheKey(directory, sessionID)]?.loading ?? false,
        async loadMore(sessionID: string, count = PAGE_SIZE): Promise<void> {
          touch(directory, sessionID);
          const p = paging[cacheKey(directory, sessionID)];
          if (!p || p.loading || p.complete || !p.cursor) return;
          await loadMessages(directory, sessionID, deps.client, count, p.cursor, "prepend");
        },
      },
      evict(sessionID: string, dir?: string): void {
        const d = dir ?? directory;
        seen.get(d)?.delete(sessionID);
        evictSessions(d, [sessionID]);
      },
      async fetch(count = SESSION_FETCH_STEP): Promise<void> {
        setStore("limit", (n) => n + count);
        const r = await retry(() => deps.client.session.list({ directory }));
        const listed = ((r.data ?? []) as SessionInfo[]).filter((s) => s?.id);
        // The newest `limit` by id, kept sorted by id.
        const newest = listed.sort((a, b) => newestIdFirst(a.id, b.id)).slice(0, store.limit);
        setStore("session", reconcile(newest.reverse(), { key: "id" }));
      },
      more: () => store.session.length >= store.limit,
      async archive(sessionID: string): Promise<void> {
        await deps.client.session.update({ sessionID, time: { archived: now() } });
        setStore("session", (list) => list.filter((s) => s.id !== sessionID));
      },
      optimistic: { add: addOptimistic, remove: removeOptimistic },
      addOptimisticMessage(
        messageID: string,
        sessionID: string,
        agent: string,
        model: Rec,
        variant: string | undefined,
        parts: MessagePart[],
      ): void {
        const message: MessageInfo = {
          id: messageID,
          sessionID,
          role: "user",
          time: { created: now() },
          agent,
          model,
          variant,
        };
        addOptimistic(directory, sessionID, message, parts);
      },
    },
  };
}

export type Sync = ReturnType<typeof createSync>;
