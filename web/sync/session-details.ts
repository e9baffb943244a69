// A session's diffs and todos, fetched on demand once at a time; the todos
// are shared with the global store so that another directory's view sees them.
import { reconcile, type SetStoreFunction } from "solid-js/store";
import { retry } from "../sdk/errors";
import type { GlobalSync } from "./global-sync";
import { cacheKey } from "./prefetch";
import type { SyncEviction } from "./sync-eviction";
import { isSeen, once, type SyncState } from "./sync-state";
import type { DirectoryStore, Rec, SyncClient } from "./types";

export interface SessionDetailsDeps {
  state: SyncState;
  eviction: SyncEviction;
  global: GlobalSync;
  directory: string;
  client: SyncClient;
  store: DirectoryStore;
  setStore: SetStoreFunction<DirectoryStore>;
}

export function createSessionDetails(deps: SessionDetailsDeps) {
  const { state, eviction, global, directory, client, store, setStore } = deps;
  return {
    diff(sessionID: string, opts: { force?: boolean } = {}): Promise<void> {
      eviction.touch(directory, sessionID);
      if (store.session_diff[sessionID] !== undefined && !opts.force) return Promise.resolve();
      return once(state.diffs, cacheKey(directory, sessionID), async () => {
        const r = await retry(() => client.session.diff({ sessionID }));
        if (isSeen(state, directory, sessionID))
          setStore("session_diff", sessionID, reconcile((r.data ?? []) as Rec[] as never, { key: "file" }));
      });
    },
    todo(sessionID: string, opts: { force?: boolean } = {}): Promise<void> {
      eviction.touch(directory, sessionID);
      const local = store.todo[sessionID];
      if (local !== undefined) {
        if (global.data.session_todo[sessionID] === undefined) global.todo.set(sessionID, [...local]);
        if (!opts.force) return Promise.resolve();
      }
      const shared = global.data.session_todo[sessionID];
      if (shared !== undefined) setStore("todo", sessionID, reconcile([...shared], { key: "id" }));
      return once(state.todos, cacheKey(directory, sessionID), async () => {
        const r = await retry(() => client.session.todo({ sessionID }));
        if (!isSeen(state, directory, sessionID)) return;
        const list = (r.data ?? []) as { id: string }[];
        setStore("todo", sessionID, reconcile(list, { key: "id" }));
        global.todo.set(sessionID, list);
      });
    },
  };
}
