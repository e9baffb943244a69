// Which sessions' caches a directory store may drop. Live views register the
// sessions they keep; a trim takes others off the list with their caches.
// Data of sessions no view keeps (events for sessions never opened, or let
// go) is bounded by the same bytes as a view's cache, the least recently
// written out first; the check runs in a task of its own after the events' frame.
import {
  BYTES_PER_DIRECTORY,
  cacheIndexOf,
  dropSessionCaches,
  hasSessionCache,
  listSessionCacheIDs,
  measuredSize,
  rawOf,
  type Measured,
} from "./cache";
import type { DirectoryEntry, StoreRegistry } from "./store-registry";

interface Loose {
  /** Sessions with data no view keeps, least recently written first. */
  order: Map<string, true>;
  /** Their size estimates. */
  sizes: Map<string, Measured>;
  unfollow: () => void;
}

export interface SessionTrimOptions {
  registry: StoreRegistry;
  /** Drops the sessions' entries in the global todo list. */
  forgetTodos: (ids: string[]) => void;
}

export function createSessionTrim({ registry, forgetTodos }: SessionTrimOptions) {
  const keepers = new Map<string, Set<(sessionID: string) => boolean>>();
  const loose = new WeakMap<DirectoryEntry, Loose>();
  const due = new Set<DirectoryEntry>();
  let timer: ReturnType<typeof setTimeout> | undefined;

  const isKept = (directory: string, sessionID: string) => {
    for (const kept of keepers.get(directory) ?? []) if (kept(sessionID)) return true;
    return false;
  };

  /** Drops the sessions' caches and their global todo entries. */
  function drop(e: DirectoryEntry, ids: string[]): void {
    if (!ids.length) return;
    dropSessionCaches(e.pair[0], e.pair[1], ids);
    forgetTodos(ids);
  }

  function note(e: DirectoryEntry, sessionID: string): void {
    const l = loose.get(e);
    if (!l || isKept(e.directory, sessionID)) return;
    l.order.delete(sessionID);
    l.order.set(sessionID, true);
    due.add(e);
    timer ??= setTimeout(() => {
      timer = undefined;
      const pending = [...due];
      due.clear();
      for (const entry of pending) if (registry.get(entry.directory) === entry) bound(entry);
    }, 0);
  }

  function bound(e: DirectoryEntry): void {
    const l = loose.get(e);
    if (!l) return;
    const [store] = e.pair;
    let total = 0;
    for (const id of [...l.order.keys()]) {
      if (isKept(e.directory, id) || !hasSessionCache(store, id)) {
        l.order.delete(id);
        l.sizes.delete(id);
      } else total += measuredSize(store, id, l.sizes);
    }
    const gone: string[] = [];
    for (const id of l.order.keys()) {
      if (total <= BYTES_PER_DIRECTORY) break;
      gone.push(id);
      total -= l.sizes.get(id)?.size ?? 0;
    }
    for (const id of gone) {
      l.order.delete(id);
      l.sizes.delete(id);
    }
    drop(e, gone);
  }

  /**
   * Drops the caches of sessions that are neither listed nor kept, for when a
   * view lets sessions go; the listed ones it let go fall under the byte bound.
   */
  function dropUnkept(directory: string): void {
    const e = registry.get(directory);
    if (!e) return;
    const listed = new Set(rawOf(e.pair[0]).session.map((s) => s.id));
    const gone: string[] = [];
    for (const id of listSessionCacheIDs(e.pair[0])) {
      if (isKept(directory, id)) continue;
      if (listed.has(id)) note(e, id);
      else gone.push(id);
    }
    drop(e, gone);
  }

  registry.onCreate((e) => {
    const l: Loose = { order: new Map(), sizes: new Map(), unfollow: () => undefined };
    loose.set(e, l);
    l.unfollow = cacheIndexOf(e.pair[0]).follow((change) => note(e, change.sessionID));
  });
  registry.onDispose((e) => {
    loose.get(e)?.unfollow();
    due.delete(e);
  });

  return {
    isKept,
    drop,
    /**
     * Registers which sessions of a directory a live view keeps; trims spare
     * their caches. The returned function ends the registration and drops
     * what is then neither listed nor kept by another view.
     */
    keep(directory: string, kept: (sessionID: string) => boolean): () => void {
      let set = keepers.get(directory);
      if (!set) keepers.set(directory, (set = new Set()));
      set.add(kept);
      return () => {
        const current = keepers.get(directory);
        if (!current?.delete(kept)) return;
        if (current.size === 0) keepers.delete(directory);
        dropUnkept(directory);
      };
    },
    /** Stops the pending check, for the end of the owner. */
    cancel(): void {
      if (timer !== undefined) clearTimeout(timer);
      due.clear();
    },
  };
}

export type SessionTrim = ReturnType<typeof createSessionTrim>;
