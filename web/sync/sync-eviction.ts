// Eviction of the cached data of sessions not looked at recently: at most
// `SESSIONS_PER_DIRECTORY` sessions and `BYTES_PER_DIRECTORY` estimated bytes
// per directory, and `TRACKED_DIRECTORIES` directories.
import { produce } from "solid-js/store";
import {
  BYTES_PER_DIRECTORY,
  dropSessionCaches,
  pickSessionByteEvictions,
  pickSessionCacheEvictions,
  SESSIONS_PER_DIRECTORY,
} from "./cache";
import type { GlobalSync } from "./global-sync";
import { cacheKey, clearSessionPrefetch } from "./prefetch";
import type { SyncState } from "./sync-state";
import type { SyncStores } from "./sync-stores";
import { TRACKED_DIRECTORIES, type DirectoryStore } from "./types";

export interface SyncEvictionDeps {
  state: SyncState;
  stores: SyncStores;
  global: GlobalSync;
  preserved: () => ReadonlySet<string> | undefined;
}

export function createSyncEviction({ state, stores, global, preserved }: SyncEvictionDeps) {
  function evict(dir: string, ids: string[]): void {
    if (!ids.length) return;
    clearSessionPrefetch(dir, ids);
    const keys = ids.map((id) => cacheKey(dir, id));
    for (const key of keys) {
      state.loads.get(key)?.abort();
      state.loads.delete(key);
      state.optimistic.delete(key);
    }
    for (const id of ids) {
      global.todo.set(id, undefined);
      state.sizes.get(dir)?.delete(id);
    }
    const pair = stores.existing(dir);
    if (pair) dropSessionCaches(pair[0], pair[1], ids);
    state.setPaging(
      produce((all) => {
        for (const key of keys) delete all[key];
      }),
    );
  }

  return {
    evict,
    /** `sessionID` of `dir` was looked at: the least recent directory and sessions beyond the bounds go. */
    touch(dir: string, sessionID: string): void {
      const { seen } = state;
      let sessions = seen.get(dir);
      if (sessions) seen.delete(dir);
      else sessions = new Set();
      seen.set(dir, sessions);
      if (seen.size > TRACKED_DIRECTORIES) {
        const [oldest, dropped] = seen.entries().next().value as [string, Set<string>];
        seen.delete(oldest);
        evict(oldest, [...dropped]);
        state.sizes.delete(oldest);
        stores.detach(oldest);
      }
      evict(dir, pickSessionCacheEvictions(sessions, sessionID, preserved(), SESSIONS_PER_DIRECTORY));
    },
    /** After a page of `sessionID` arrived: the sessions of `dir` beyond the byte bound go. */
    bound(dir: string, store: DirectoryStore, sessionID: string): void {
      const sessions = state.seen.get(dir);
      if (!sessions) return;
      let known = state.sizes.get(dir);
      if (!known) state.sizes.set(dir, (known = new Map()));
      evict(dir, pickSessionByteEvictions(store, sessions, sessionID, preserved(), BYTES_PER_DIRECTORY, known));
    },
    /** `sessionID` is no longer looked at and its data goes. */
    forget(dir: string, sessionID: string): void {
      state.seen.get(dir)?.delete(sessionID);
      evict(dir, [sessionID]);
    },
  };
}

export type SyncEviction = ReturnType<typeof createSyncEviction>;
