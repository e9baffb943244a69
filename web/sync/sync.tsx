// The per-directory `Sync` context: one session's record, message pages,
// diffs and todos on demand, optimistic messages, and the eviction of the
// cached data of sessions not looked at recently. This file puts the parts
// together and gives the views their surface; the state they share is one
// record (sync-state.ts), and each job is its own module:
// sync-stores.ts (borrowing stores), sync-eviction.ts, message-loads.ts
// (with stream-merge.ts), session-details.ts (diffs and todos), optimistic.ts.
import { getOwner, onCleanup } from "solid-js";
import type { GlobalSync } from "./global-sync";
import { createMessageLoads } from "./message-loads";
import { confirmOptimistic, createOptimistic } from "./optimistic";
import { byId, SortedSearch } from "./order";
import { cacheKey } from "./prefetch";
import { createSessionDetails } from "./session-details";
import { createSyncEviction } from "./sync-eviction";
import { createSyncState, isSeen } from "./sync-state";
import { createSyncStores } from "./sync-stores";
import { PAGE_SIZE, SESSION_FETCH_STEP, type MessageInfo, type MessagePart, type Rec, type SyncClient } from "./types";

export { fetchMessages } from "./message-loads";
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

export function createSync(deps: SyncDeps) {
  const { global, directory } = deps;
  const now = deps.now ?? Date.now;
  const state = createSyncState();
  const { paging } = state;
  const preserved = () => deps.preserve?.() ?? undefined;

  const stores = createSyncStores({
    global,
    directory,
    owner: getOwner(),
    keeps: (dir, id) => isSeen(state, dir, id) || (preserved()?.has(id) ?? false),
    follow: (dir, change) => confirmOptimistic(state, dir, change),
  });
  const [store, setStore] = stores.own;
  const eviction = createSyncEviction({ state, stores, global, preserved });
  const loads = createMessageLoads({ state, stores, eviction });
  const details = createSessionDetails({ state, eviction, global, directory, client: deps.client, store, setStore });
  const optimistic = createOptimistic(state, stores);

  const clientOf = (dir: string) =>
    dir === directory ? deps.client : deps.createClient({ directory: dir, throwOnError: true });
  const sync = (sessionID: string, opts: { directory?: string; force?: boolean } = {}) => {
    const dir = opts.directory ?? directory;
    return loads.sync(sessionID, { directory: dir, client: clientOf(dir), force: opts.force ?? false });
  };

  onCleanup(() => {
    for (const controller of state.loads.values()) controller.abort();
    state.loads.clear();
    state.seen.clear();
    stores.end();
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
      diff: details.diff,
      todo: details.todo,
      history: {
        more(sessionID: string): boolean {
          const p = paging[cacheKey(directory, sessionID)];
          return store.message[sessionID] !== undefined && !!p && !p.complete && !!p.cursor;
        },
        loading: (sessionID: string) => paging[cacheKey(directory, sessionID)]?.loading ?? false,
        async loadMore(sessionID: string, count = PAGE_SIZE): Promise<void> {
          eviction.touch(directory, sessionID);
          const p = paging[cacheKey(directory, sessionID)];
          if (!p || p.loading || p.complete || !p.cursor) return;
          await loads.load(directory, sessionID, {
            client: deps.client,
            limit: count,
            before: p.cursor,
            mode: "prepend",
          });
        },
      },
      evict(sessionID: string, dir?: string): void {
        eviction.forget(dir ?? directory, sessionID);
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
      optimistic: {
        add: (dir: string | undefined, sessionID: string, message: MessageInfo, parts: MessagePart[]) =>
          optimistic.add(dir ?? directory, sessionID, message, parts),
        remove: (dir: string | undefined, sessionID: string, messageID: string) =>
          optimistic.remove(dir ?? directory, sessionID, messageID),
      },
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
        optimistic.add(directory, sessionID, message, parts);
      },
    },
  };
}

export type Sync = ReturnType<typeof createSync>;
