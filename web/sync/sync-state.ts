// The state one `Sync` context holds, in one typed record that its parts share:
// each part (see sync.tsx) owns the fields named beside it.
import { createStore, type SetStoreFunction } from "solid-js/store";
import type { Measured } from "./cache";
import type { MessageInfo, MessagePart } from "./types";

/** How far a session's messages are loaded, keyed by `cacheKey(directory, session)`. */
export interface Paging {
  limit: number;
  cursor?: string;
  complete: boolean;
  loading: boolean;
}

/** A message the page shows before the sidecar confirms it. */
export interface Optimistic {
  message: MessageInfo;
  parts: MessagePart[];
}

export interface SyncState {
  /** Message loads: what the views read. */
  paging: Record<string, Paging | undefined>;
  setPaging: SetStoreFunction<Record<string, Paging | undefined>>;
  /** Message loads: the one running load per session. */
  loads: Map<string, AbortController>;
  /** Message loads: keys whose load another sync aborted. */
  aborted: Set<string>;
  /** Message loads: the one running sync per session. */
  syncs: Map<string, Promise<void>>;
  /** Optimistic messages, by session key then message id. */
  optimistic: Map<string, Map<string, Optimistic>>;
  /** Eviction: the sessions looked at, by directory, oldest directory first. */
  seen: Map<string, Set<string>>;
  /** Eviction: each seen session's size estimate, by directory, taken again when its page arrives. */
  sizes: Map<string, Map<string, Measured>>;
  /** Diffs and todos: the one running fetch per session. */
  diffs: Map<string, Promise<void>>;
  todos: Map<string, Promise<void>>;
}

export function createSyncState(): SyncState {
  const [paging, setPaging] = createStore<Record<string, Paging | undefined>>({});
  return {
    paging,
    setPaging,
    loads: new Map(),
    aborted: new Set(),
    syncs: new Map(),
    optimistic: new Map(),
    seen: new Map(),
    sizes: new Map(),
    diffs: new Map(),
    todos: new Map(),
  };
}

export const isSeen = (state: SyncState, dir: string, id: string) => state.seen.get(dir)?.has(id) ?? false;

/** The running promise of `key`'s work, or the work started and remembered until it ends. */
export function once(map: Map<string, Promise<void>>, key: string, work: () => Promise<void>): Promise<void> {
  const running = map.get(key);
  if (running) return running;
  const promise = work().finally(() => map.delete(key));
  map.set(key, promise);
  return promise;
}
