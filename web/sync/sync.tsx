// The per-directory `Sync` context: one session's record, message pages,
// diffs and todos on demand, optimistic messages, and the eviction of the
// cached data of sessions not looked at recently.
import { batch, createRoot, getOwner, onCleanup, runWithOwner } from "solid-js";
import { createStore, produce, reconcile } from "solid-js/store";
import { retry } from "../sdk/errors";
import {
  BYTES_PER_DIRECTORY,
  cacheIndexOf,
  dropSessionCaches,
  rawOf,
  type CacheChange,
  pickSessionByteEvictions,
  pickSessionCacheEvictions,
  SESSIONS_PER_DIRECTORY,
  type Measured,
} from "./cache";
import { emptyPair, type GlobalSync } from "./global-sync";
import { byId, MessageOrder, SortedSearch, upsertOrdered } from "./order";
import {
  cacheKey,
  clearSessionPrefetch,
  getSessionPrefetch,
  getSessionPrefetchPromise,
  setSessionPrefetch,
} from "./prefetch";
import { withHeldDeltas } from "./reducers";
import {
  PAGE_SIZE,
  SESSION_FETCH_STEP,
  TRACKED_DIRECTORIES,
  type DirectoryPair,
  type DirectoryStore,
  type MessageInfo,
  type MessagePart,
  type Rec,
  type SessionInfo,
  type SyncClient,
} from "./types";

export { PAGE_SIZE, SESSION_FETCH_STEP, TRACKED_DIRECTORIES } from "./types";

export interface SyncDeps {
  global: GlobalSync;
  directory: string;
  client: SyncClient;
  createClient(options: { directory: string; throwOnError: true }): SyncClient;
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

/** What events changed in a session while one of its pages was on the way. */
interface Touched {
  messages: Set<string>;
  parts: Map<string, Set<string>>;
}

interface Optimistic {
  message: MessageInfo;
  parts: MessagePart[];
}

const sortParts = (parts: MessagePart[]) => parts.filter((p) => p?.id).sort(MessageOrder.part);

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
  const kept = items.filter((item) => item?.info?.id);
  const messages = kept.map((item) => item.info!).sort(MessageOrder.compare);
  const parts = new Map(kept.map((item) => [item.info!.id, sortParts(item.parts ?? [])]));
  return { messages, parts, cursor: answer.response.headers.get("x-next-cursor") ?? undefined };
}

export function createSync(deps: SyncDeps) {
  const { global, directory } = deps;
  const now = deps.now ?? Date.now;
  const owner = getOwner();

  const [paging, setPaging] = createStore<Record<string, Paging | undefined>>({});
  const loads = new Map<string, AbortController>();
  const optimistic = new Map<string, Map<string, Optimistic>>();
  const seen = new Map<string, Set<string>>();
  // Each seen session's size estimate, by directory, taken again when its page arrives.
  const sizes = new Map<string, Map<string, Measured>>();
  const syncs = new Map<string, Promise<void>>();
  // Keys whose message load another sync aborted.
  const aborted = new Set<string>();
  const diffs = new Map<string, Promise<void>>();
  const todos = new Map<string, Promise<void>>();

  const preserved = () => deps.preserve?.() ?? undefined;
  const isSeen = (dir: string, id: string) => seen.get(dir)?.has(id) ?? false;

  // Per directory this context uses: its registration with the global store's
  // trims and the follower of the store's writes (re-attached when the store
  // was disposed and made again).
  const attached = new Map<string, { store: DirectoryStore; end: () => void }>();
  function attach(dir: string, pair: DirectoryPair): void {
    const [s] = pair;
    const at = attached.get(dir);
    if (at?.store === s) return;
    at?.end();
    const unkeep = global.session.keep(dir, (id) => isSeen(dir, id) || (preserved()?.has(id) ?? false));
    const unfollow = cacheIndexOf(s).follow((change) => followStream(dir, change));
    attached.set(dir, {
      store: s,
      end: () => {
        unfollow();
        unkeep();
      },
    });
  }

  const obtain = (dir: string, pin: boolean, bootstrap = true): DirectoryPair => {
    try {
      return runWithOwner(owner, () => global.child(dir, { pin, bootstrap }))!;
    } catch (error) {
      console.warn("Falling back to empty sync child store", { directory: dir, error });
      return emptyPair();
    }
  };
  // The context's own directory stays pinned for its life; others only while a use runs.
  const own = obtain(directory, true);
  attach(directory, own);
  const borrowed = new Set<() => void>();
  /** Another directory's store, pinned until `release` is called. */
  function borrow(dir: string): { pair: DirectoryPair; release: () => void } {
    if (dir === directory) return { pair: own, release: () => undefined };
    let pair = emptyPair();
    let dispose: () => void = () => undefined;
    try {
      dispose = createRoot((end) => {
        pair = global.child(dir);
        return end;
      }, owner ?? undefined);
    } catch (error) {
      console.warn("Falling back to empty sync child store", { directory: dir, error });
    }
    attach(dir, pair);
    borrowed.add(dispose);
    let released = false;
    return {
      pair,
      release: () => {
        if (released) return;
        released = true;
        borrowed.delete(dispose);
        dispose();
      },
    };
  }
  /** A directory's store without pinning it; a missing one is made only when `make` is set. */
  const pairFor = (dir: string, make = true): DirectoryPair | undefined => {
    if (dir === directory) return own;
    if (!make && !global.has(dir)) return undefined;
    // A look at a store that exists starts no bootstrap of it.
    const pair = obtain(dir, false, make);
    attach(dir, pair);
    return pair;
  };
  const [store, setStore] = own;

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
    const pair = pairFor(dir, false);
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
      // Nothing of that directory is kept or followed any more.
      if (oldest !== directory) {
        attached.get(oldest)?.end();
        attached.delete(oldest);
      }
    }
    evictSessions(dir, pickSessionCacheEvictions(sessions, sessionID, preserved(), SESSIONS_PER_DIRECTORY));
  }

  function adopt(dir: string, sessionID: string): void {
    const key = cacheKey(dir, sessionID);
    const record = getSessionPrefetch(dir, sessionID);
    const pair = pairFor(dir, false);
    if (record && pair && pair[0].message[sessionID] !== undefined && paging[key] === undefined)
      setPaging(key, { limit: record.limit, cursor: record.cursor, complete: record.complete, loading: false });
  }

  /** The stream confirms an optimistic message by sending it, and takes it away by removing it. */
  function followStream(dir: string, change: CacheChange): void {
    if (change.kind !== "message" && change.kind !== "message.removed") return;
    const key = cacheKey(dir, change.sessionID);
    const entries = optimistic.get(key);
    if (!entries?.delete(change.messageID)) return;
    if (!entries.size) optimistic.delete(key);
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

  /**
   * What the events changed while a page was on the way keeps the stream's
   * state: a touched message or part is taken from the store (or left out
   * when the stream removed it), a touched message the page lacks stays;
   * the page fills in the rest, and deltas held for its parts are applied.
   */
  function mergeStream(s: DirectoryStore, sessionID: string, page: Page, touched: Touched, prepend: boolean): Page {
    const raw = rawOf(s);
    const current = raw.message[sessionID] ?? [];
    const stored = new Map(current.map((m) => [m.id, m]));
    const out = new Map<string, MessageInfo>();
    if (prepend) for (const m of current) out.set(m.id, m);
    for (const m of page.messages) {
      if (!touched.messages.has(m.id)) out.set(m.id, m);
      else if (stored.has(m.id)) out.set(m.id, stored.get(m.id)!);
    }
    for (const id of touched.messages) if (stored.has(id)) out.set(id, stored.get(id)!);
    const messages = [...out.values()].sort(MessageOrder.compare);
    const parts = new Map<string, MessagePart[]>();
    for (const [messageID, list] of page.parts) {
      if (!out.has(messageID)) continue;
      const streamed = touched.parts.get(messageID);
      const taken = list.filter((p) => !streamed?.has(p.id)).map((p) => withHeldDeltas(s, p));
      if (streamed) for (const p of raw.part[messageID] ?? []) if (streamed.has(p.id)) taken.push(p);
      parts.set(messageID, sortParts(taken));
    }
    return { messages, parts, cursor: page.cursor };
  }

  async function loadMessages(
    dir: string,
    sessionID: string,
    client: SyncClient,
    limit: number,
    before?: string,
    mode: "replace" | "prepend" = "replace",
  ): Promise<void> {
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
    const [s, set] = pairFor(dir)!;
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
      const fetched = await fetchMessages(client, sessionID, limit, before, controller.signal);
      unfollow();
      if (controller.signal.aborted || !isSeen(dir, sessionID)) return;
      const page = mergeStream(s, sessionID, mergeOptimistic(key, fetched), touched, mode === "prepend");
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
      const sessions = seen.get(dir);
      if (sessions) {
        let known = sizes.get(dir);
        if (!known) sizes.set(dir, (known = new Map()));
        evictSessions(dir, pickSessionByteEvictions(s, sessions, sessionID, preserved(), BYTES_PER_DIRECTORY, known));
      }
    } catch (error) {
      if (!controller.signal.aborted) throw error;
    } finally {
      unfollow();
      // An aborted load's key may already belong to a newer load.
      if (loads.get(key) === controller) {
        loads.delete(key);
        if (isSeen(dir, sessionID)) {
          if (paging[key]) setPaging(key, "loading", false);
        } else setPaging(key, undefined);
      }
    }
  }

  function abortOtherLoads(except: string): void {
    for (const [key, controller] of loads)
      if (key !== except) {
        controller.abort();
        loads.delete(key);
        aborted.add(key);
        if (paging[key]) setPaging(key, "loading", false);
      }
  }

  function sync(sessionID: string, opts: { directory?: string; force?: boolean } = {}): Promise<void> {
    const dir = opts.directory ?? directory;
    const key = cacheKey(dir, sessionID);
    const client = clientOf(dir);
    const { pair, release } = borrow(dir);
    const [s, set] = pair;
    abortOtherLoads(key);
    touch(dir, sessionID);
    adopt(dir, sessionID);
    const running = syncs.get(key);
    // A running sync whose message load was aborted would end with nothing: start anew after it.
    const restart = aborted.delete(key);
    if (running && !opts.force && !restart) {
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
      release();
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
    const [s, set] = pairFor(d)!;
    batch(() => {
      set(
        produce((s) => {
          upsertOrdered((s.message[sessionID] ??= []), { ...message }, MessageOrder.place);
        }),
      );
      set("part", message.id, [...sorted]);
    });
    cacheIndexOf(s).touchMessage(sessionID, message.id);
  }

  function removeOptimistic(dir: string | undefined, sessionID: string, messageID: string): void {
    const d = dir ?? directory;
    optimistic.get(cacheKey(d, sessionID))?.delete(messageID);
    const [s, set] = pairFor(d)!;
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
    for (const release of [...borrowed]) release();
    for (const at of attached.values()) at.end();
    attached.clear();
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
      /** Raises the limit and lists the sessions again, by the same rule as the directory's bootstrap. */
      async fetch(count = SESSION_FETCH_STEP): Promise<void> {
        setStore("limit", (n) => n + count);
        await global.project.loadSessions(directory);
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
