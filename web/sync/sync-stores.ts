// The directory stores one `Sync` context uses: its own, pinned for its life;
// others borrowed (pinned until released) or looked at. Each store is
// registered with the global store's trims and followed while the context uses it.
import { createRoot, runWithOwner, type Owner } from "solid-js";
import { cacheIndexOf, type CacheChange } from "./cache";
import { emptyPair, type GlobalSync } from "./global-sync";
import type { DirectoryPair, DirectoryStore } from "./types";

export interface SyncStoresDeps {
  global: GlobalSync;
  directory: string;
  owner: Owner | null;
  /** Whether the trims must keep a session of `dir`. */
  keeps(dir: string, sessionID: string): boolean;
  /** Called with each change to the cached messages of a store in use. */
  follow(dir: string, change: CacheChange): void;
}

export interface Borrowed {
  pair: DirectoryPair;
  release: () => void;
}

export function createSyncStores(deps: SyncStoresDeps) {
  const { global, directory, owner } = deps;
  // Re-attached when the store was disposed and made again.
  const attached = new Map<string, { store: DirectoryStore; end: () => void }>();
  function attach(dir: string, pair: DirectoryPair): void {
    const [s] = pair;
    const at = attached.get(dir);
    if (at?.store === s) return;
    at?.end();
    const unkeep = global.session.keep(dir, (id) => deps.keeps(dir, id));
    const unfollow = cacheIndexOf(s).follow((change) => deps.follow(dir, change));
    attached.set(dir, {
      store: s,
      end: () => {
        unfollow();
        unkeep();
      },
    });
  }

  function obtain(dir: string, opts: { pin: boolean; bootstrap: boolean }): DirectoryPair {
    try {
      return runWithOwner(owner, () => global.child(dir, opts)) ?? emptyPair();
    } catch (error) {
      console.warn("Falling back to empty sync child store", { directory: dir, error });
      return emptyPair();
    }
  }

  const own = obtain(directory, { pin: true, bootstrap: true });
  attach(directory, own);
  const borrowed = new Set<() => void>();

  return {
    own,
    /** Another directory's store, pinned until `release` is called. */
    borrow(dir: string): Borrowed {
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
    },
    /** A directory's store without pinning it, made (and bootstrapped) when missing. */
    pairOf(dir: string): DirectoryPair {
      if (dir === directory) return own;
      const pair = obtain(dir, { pin: false, bootstrap: true });
      attach(dir, pair);
      return pair;
    },
    /** A directory's store if it exists; a look starts no bootstrap. */
    existing(dir: string): DirectoryPair | undefined {
      if (dir === directory) return own;
      if (!global.has(dir)) return undefined;
      const pair = obtain(dir, { pin: false, bootstrap: false });
      attach(dir, pair);
      return pair;
    },
    /** Nothing of `dir` is kept or followed any more (the own directory stays). */
    detach(dir: string): void {
      if (dir === directory) return;
      attached.get(dir)?.end();
      attached.delete(dir);
    },
    end(): void {
      for (const release of [...borrowed]) release();
      for (const at of attached.values()) at.end();
      attached.clear();
    },
  };
}

export type SyncStores = ReturnType<typeof createSyncStores>;
