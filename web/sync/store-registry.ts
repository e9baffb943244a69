// The per-directory stores: made on first use with one client each, pinned
// while a component or a load uses them, and bounded to
// `MAX_DIRECTORY_STORES` — the least recently used unpinned store goes first,
// and one idle for `IDLE_MS` goes whatever the count.
import { createRoot, onCleanup, runWithOwner, type Owner } from "solid-js";
import { createStore } from "solid-js/store";
import type { StorageSource } from "../shell/persist/persist";
import { cacheIndexOf, dropSessionCaches, heldDeltasOf, listSessionCacheIDs } from "./cache";
import { openDirectoryCaches, restoreWhenRead, seedFromCaches, type DirectoryCaches } from "./persisted-cache";
import { clearSessionPrefetchDirectory } from "./prefetch";
import {
  emptyDirectoryStore,
  IDLE_MS,
  MAX_DIRECTORY_STORES,
  type DirectoryPair,
  type DirectoryStore,
  type SyncClient,
  type SyncSDK,
} from "./types";

export interface DirectoryEntry {
  directory: string;
  pair: DirectoryPair;
  caches: DirectoryCaches;
  lastAccess: number;
  pins: number;
  /** Ends the store's reactive root. */
  dispose: () => void;
}

export interface StoreRegistryOptions {
  /** The owner the stores' roots live under. */
  owner: Owner;
  storage: StorageSource;
  createClient: SyncSDK["createClient"];
  now: () => number;
  say: (key: string) => string;
  /** Whether a load runs on the store; a busy store is not evicted. */
  busy: (entry: DirectoryEntry) => boolean;
}

export function createStoreRegistry(options: StoreRegistryOptions) {
  const { owner, storage, now, say } = options;
  const entries = new Map<string, DirectoryEntry>();
  const clients = new Map<string, SyncClient>();
  const ownerPins = new Map<Owner, Set<string>>();
  const created: ((entry: DirectoryEntry) => void)[] = [];
  const disposing: ((entry: DirectoryEntry) => void)[] = [];

  const clientFor = (directory: string): SyncClient => {
    let client = clients.get(directory);
    if (!client) clients.set(directory, (client = options.createClient({ directory, throwOnError: true })));
    return client;
  };

  function release(e: DirectoryEntry): void {
    for (const hook of disposing) hook(e);
    dropSessionCaches(e.pair[0], e.pair[1], listSessionCacheIDs(e.pair[0]));
    heldDeltasOf(e.pair[0]).clear();
    cacheIndexOf(e.pair[0]).clear();
    e.dispose();
    clearSessionPrefetchDirectory(e.directory);
  }

  function dispose(e: DirectoryEntry): void {
    release(e);
    entries.delete(e.directory);
    clients.delete(e.directory);
  }

  function evict(spare?: string): void {
    let over = Math.max(0, entries.size - MAX_DIRECTORY_STORES);
    const at = now();
    const candidates = [...entries.values()]
      .filter((e) => e.pins === 0 && e.directory !== spare)
      .sort((a, b) => a.lastAccess - b.lastAccess);
    for (const e of candidates) {
      const idle = at - e.lastAccess >= IDLE_MS;
      if (!idle && over <= 0) continue;
      if (options.busy(e) || e.pins > 0) continue;
      dispose(e);
      over = Math.max(0, over - 1);
    }
  }

  const markAccessed = (directory: string) => {
    const e = entries.get(directory);
    if (!e) return;
    e.lastAccess = now();
    evict(directory);
  };

  const pin = (directory: string) => {
    const e = entries.get(directory);
    if (!e) return;
    e.pins++;
    markAccessed(directory);
  };

  const unpin = (directory: string) => {
    const e = entries.get(directory);
    if (!e) return;
    e.pins = Math.max(0, e.pins - 1);
    if (e.pins === 0) evict();
  };

  /** Pins the directory until `caller` is cleaned up; a second pin by the same caller only counts as a use. */
  function pinFor(caller: Owner, directory: string): void {
    let pinned = ownerPins.get(caller);
    if (!pinned) {
      ownerPins.set(caller, (pinned = new Set()));
      runWithOwner(caller, () =>
        onCleanup(() => {
          const dirs = ownerPins.get(caller);
          ownerPins.delete(caller);
          for (const d of dirs ?? []) unpin(d);
        }),
      );
    }
    if (pinned.has(directory)) return markAccessed(directory);
    pinned.add(directory);
    pin(directory);
  }

  function create(directory: string): DirectoryEntry {
    const caches = openDirectoryCaches(storage, directory);
    const made = createRoot((dispose) => {
      const [store, setStore] = createStore<DirectoryStore>(seedFromCaches(emptyDirectoryStore(), caches));
      return { pair: [store, setStore] as DirectoryPair, dispose };
    }, owner);
    const entry: DirectoryEntry = { directory, ...made, caches, lastAccess: now(), pins: 0 };
    for (const hook of created) hook(entry);
    restoreWhenRead(caches, entry.pair, () => entries.get(directory) === entry);
    return entry;
  }

  /** The directory's store, made when there is none. */
  function ensure(directory: string): DirectoryEntry {
    let e = entries.get(directory);
    if (e) return e;
    if (!directory) {
      console.error("No directory provided");
      throw new Error(say("error.childStore.storeCreateFailed"));
    }
    try {
      e = create(directory);
    } catch (error) {
      console.error("Failed to create store", error);
      throw new Error(say("error.childStore.storeCreateFailed"));
    }
    entries.set(directory, e);
    markAccessed(directory);
    return e;
  }

  return {
    get: (directory: string) => entries.get(directory),
    has: (directory: string) => entries.has(directory),
    get size() {
      return entries.size;
    },
    directories: () => entries.keys(),
    entries: () => entries.values(),
    ensure,
    dispose,
    pin,
    unpin,
    pinFor,
    markAccessed,
    clientFor,
    /** Forgets the directory's client, so that the next call makes a new one. */
    dropClient: (directory: string) => void clients.delete(directory),
    /** Forgets every client, for new credentials. */
    dropClients: () => clients.clear(),
    get clients() {
      return clients.size;
    },
    /** Runs for each new store, before anything else sees it. */
    onCreate: (hook: (entry: DirectoryEntry) => void) => void created.push(hook),
    /** Runs for each store that goes, before its caches are dropped. */
    onDispose: (hook: (entry: DirectoryEntry) => void) => void disposing.push(hook),
    /** Ends every store, for the end of the owner. */
    disposeAll(): void {
      for (const e of [...entries.values()]) release(e);
      entries.clear();
      clients.clear();
    },
  };
}

export type StoreRegistry = ReturnType<typeof createStoreRegistry>;
