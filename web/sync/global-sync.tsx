// `GlobalSync`: the mirror of the sidecar's global state and one store per
// project directory that the interface looks at, kept current by the event
// stream, bounded to 30 directories and bootstrapped through a small queue.
// This file puts the parts together and gives the page its surface; each part
// owns its own state (see the files named below).
import { createContext, createEffect, getOwner, on, onCleanup, Show, useContext, type JSX } from "solid-js";
import { createStore, produce, reconcile, type SetStoreFunction } from "solid-js/store";
import type { Translator } from "../sdk/errors";
import type { StorageSource } from "../shell/persist/persist";
import { listSessionCacheIDs } from "./cache";
import { createConfigUpdates } from "./config-updates";
import { createEventApplier } from "./global-events";
import { createGlobalStore } from "./global-store";
import { createLoader, type Loader } from "./loader";
import { clearSessionPrefetch, clearSessionPrefetchDirectory, prefetchCounts } from "./prefetch";
import { createRefreshQueue } from "./refresh-queue";
import { createSessionTrim } from "./session-trim";
import { createStoreRegistry } from "./store-registry";
import {
  emptyDirectoryStore,
  MAX_DIRECTORY_STORES,
  type DirectoryPair,
  type DirectoryStore,
  type Rec,
  type SyncSDK,
  type TodoItem,
} from "./types";

export {
  GLOBAL_LOAD_LIMIT_MS,
  IDLE_MS,
  IGNORE_WINDOW_MS,
  MAX_DIRECTORY_STORES,
  PARALLEL_BOOTSTRAPS,
  SESSION_FETCH_EXTRA,
  type DirectoryPair,
  type SyncSDK,
} from "./types";

export interface GlobalSyncOptions {
  sdk: SyncSDK;
  /** Where the persisted caches live. */
  storage: StorageSource;
  t?: Translator;
  /** The server's health within the health check's limit. */
  health?: () => Promise<{ healthy: boolean }>;
  now?: () => number;
}

export function createGlobalSync(options: GlobalSyncOptions) {
  const owner = getOwner();
  if (!owner) throw new Error("GlobalSync must be created within owner");
  const { sdk, storage } = options;
  const now = options.now ?? Date.now;
  const t: Translator = options.t ?? (() => undefined);
  const say = (key: string) => t(key) ?? key;
  let disposed = false;

  const global = createGlobalStore(storage);
  const { data, setData } = global;

  // The registry asks the loader whether a store is busy; the loader needs the registry.
  let loader!: Loader;
  const registry = createStoreRegistry({
    owner,
    storage,
    createClient: (o) => sdk.createClient(o),
    now,
    say,
    busy: (e) => loader.busy(e),
  });
  const trim = createSessionTrim({
    registry,
    forgetTodos: (ids) =>
      setData(
        "session_todo",
        produce((todo) => {
          for (const id of ids) delete todo[id];
        }),
      ),
  });
  loader = createLoader({ sdk, health: options.health, global, registry, trim, t, now });
  const queue = createRefreshQueue({
    paused: () => data.reload === "pending" || disposed,
    refreshGlobal: loader.bootstrap,
    refreshDirectory: loader.bootstrapDirectory,
    exists: registry.has,
  });
  registry.onDispose((e) => queue.forget(e.directory));
  const config = createConfigUpdates({ sdk, data, setData, bootstrap: loader.bootstrap, queue, now });
  const onEvent = createEventApplier({ registry, trim, global, queue, ignoring: config.ignoring, now });

  const stopListening = sdk.event.listen(onEvent);

  // New credentials (late from the keyring, or edited): every directory's
  // client is made again from them, and what failed is loaded again.
  if (sdk.connection)
    createEffect(
      on(
        sdk.connection,
        () => {
          registry.dropClients();
          loader.reloadFailed();
        },
        { defer: true },
      ),
    );

  onCleanup(() => {
    disposed = true;
    stopListening();
    queue.cancel();
    trim.cancel();
    registry.disposeAll();
    loader.clear();
  });

  void loader.bootstrap();

  function child(directory: string, opts: { pin?: boolean; bootstrap?: boolean } = {}): DirectoryPair {
    const existed = registry.has(directory);
    const e = registry.ensure(directory);
    const caller = getOwner();
    if (!existed && opts.bootstrap === false && registry.size > MAX_DIRECTORY_STORES) {
      // A glance at another directory never grows the stores past their bound.
      registry.dispose(e);
      return emptyPair();
    }
    if (opts.pin !== false && caller) registry.pinFor(caller, directory);
    else registry.markAccessed(directory);
    if (opts.bootstrap !== false && e.pair[0].status === "loading") void loader.bootstrapDirectory(directory);
    return e.pair;
  }

  return {
    data,
    set: global.set,
    ready: () => data.ready,
    child,
    client: registry.clientFor,
    bootstrap: loader.bootstrap,
    bootstrapDirectory: loader.bootstrapDirectory,
    updateConfig: config.updateConfig,
    transaction: config.transaction,
    project: {
      loadSessions: loader.loadSessions,
      meta(directory: string, patch: Rec): void {
        const e = registry.ensure(directory);
        const old = e.pair[0].projectMeta ?? {};
        const next: Rec = { ...old, ...patch };
        for (const key of ["icon", "commands"])
          if (patch[key] && typeof patch[key] === "object") next[key] = { ...(old[key] ?? {}), ...patch[key] };
        e.caches.project.set(next);
        e.pair[1]("projectMeta", next);
      },
      icon(directory: string, icon: string | undefined): void {
        const e = registry.ensure(directory);
        if (e.pair[0].icon === icon) return;
        e.caches.icon.set(icon);
        e.pair[1]("icon", icon);
      },
    },
    session: {
      keep: trim.keep,
      dropCache(directory: string, ids?: string[]): void {
        const e = registry.get(directory);
        if (ids) {
          clearSessionPrefetch(directory, ids);
          if (e) trim.drop(e, ids);
          return;
        }
        clearSessionPrefetchDirectory(directory);
        if (e) trim.drop(e, [...listSessionCacheIDs(e.pair[0])]);
      },
    },
    todo: {
      set(sessionID: string, todos: TodoItem[] | undefined): void {
        if (todos) setData("session_todo", sessionID, reconcile(todos, { key: "id" }));
        else
          setData(
            "session_todo",
            produce((all) => {
              delete all[sessionID];
            }),
          );
      },
    },
    debug: {
      cache() {
        const prefetch = prefetchCounts();
        let caches = 0;
        let pins = 0;
        for (const e of registry.entries()) {
          caches += listSessionCacheIDs(e.pair[0]).size;
          pins += e.pins;
        }
        return {
          stores: registry.size,
          caches,
          pins,
          prefetch: prefetch.records + prefetch.inflight,
          clients: registry.clients,
        };
      },
    },
    /** Whether a store exists for the directory; for views that must not create one. */
    has: registry.has,
    /** The refresh queue's waiting work; for tests. */
    pendingRefreshes: () => queue.size,
  };
}

export type GlobalSync = ReturnType<typeof createGlobalSync>;

/** A read-only store for a directory whose real store cannot be had. */
export function emptyPair(): DirectoryPair {
  const [store] = createStore<DirectoryStore>(emptyDirectoryStore());
  return [store, (() => undefined) as unknown as SetStoreFunction<DirectoryStore>];
}

const Context = createContext<GlobalSync>();

export function useGlobalSync(): GlobalSync {
  const value = useContext(Context);
  if (!value) throw new Error("useGlobalSync must be used within GlobalSyncProvider");
  return value;
}

export function GlobalSyncContext(props: { value: GlobalSync; children?: JSX.Element }): JSX.Element {
  return (
    <Context.Provider value={props.value}>
      <Show when={props.value.data.ready}>{props.children}</Show>
    </Context.Provider>
  );
}
