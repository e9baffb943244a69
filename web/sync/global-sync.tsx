// `GlobalSync`: the mirror of the sidecar's global state and one store per
// project directory that the interface looks at, kept current by the event
// stream, bounded to 30 directories and bootstrapped through a small queue.
import {
  createContext,
  createRoot,
  getOwner,
  onCleanup,
  runWithOwner,
  Show,
  useContext,
  type JSX,
  type Owner,
} from "solid-js";
import { createStore, produce, reconcile, type SetStoreFunction } from "solid-js/store";
import { base64Encode } from "../shell/base64";
import { showToast } from "../kit/toast";
import type { OstrapodClient } from "../sdk/client";
import { formatServerError, retry, retryOnInvalidResource, type Translator } from "../sdk/errors";
import { Persist, persisted, type StorageSource } from "../shell/persist/persist";
import {
  BYTES_PER_DIRECTORY,
  cacheIndexOf,
  dropSessionCaches,
  hasSessionCache,
  heldDeltasOf,
  listSessionCacheIDs,
  measuredSize,
  rawOf,
  type Measured,
} from "./cache";
import { clearSessionPrefetch, clearSessionPrefetchDirectory, prefetchCounts } from "./prefetch";
import { applyDirectoryEvent, setTrimmedSessions, type ReducerHooks } from "./reducers";
import {
  emptyDirectoryStore,
  emptyPath,
  emptyProvider,
  type DirectoryStore,
  type EventPayload,
  type GlobalStore,
  type Keyed,
  type ProjectRecord,
  type ProviderState,
  type Rec,
  type SessionInfo,
  type TodoItem,
} from "./types";

export const MAX_DIRECTORY_STORES = 30;
export const IDLE_MS = 20 * 60 * 1000;
export const IGNORE_WINDOW_MS = 10_000;
export const PARALLEL_BOOTSTRAPS = 2;
export const SESSION_FETCH_EXTRA = 50;
/** How long `ready` waits for each global load, its retries included. */
export const GLOBAL_LOAD_LIMIT_MS = 10_000;

type Client = OstrapodClient<true>;

/** The part of `GlobalSDK` that the sync store uses. */
export interface SyncSDK {
  url: string;
  client: Client;
  event: { listen(listener: (event: { name: string; details: EventPayload }) => void): () => void };
  createClient(options: { directory?: string; throwOnError: true }): Client;
}

export interface GlobalSyncOptions {
  sdk: SyncSDK;
  /** Where the persisted caches live. */
  storage: StorageSource;
  t?: Translator;
  /** The server's health within the health check's limit. */
  health?: () => Promise<{ healthy: boolean }>;
  now?: () => number;
}

export type DirectoryPair = [DirectoryStore, SetStoreFunction<DirectoryStore>];

interface Cache<T> {
  value: () => T | undefined;
  set: (value: T | undefined) => void;
  ready: Promise<void>;
}

interface Entry {
  directory: string;
  pair: DirectoryPair;
  dispose: () => void;
  lastAccess: number;
  pins: number;
  bootstrapping?: Promise<void>;
  loadingSessions?: Promise<void>;
  /** The store's limit when the running session-list load started. */
  loadingLimit?: number;
  caches: { vcs: Cache<Rec>; project: Cache<Rec>; icon: Cache<string> };
  /** Sessions with data from events that no view keeps, least recently written first. */
  loose: Map<string, true>;
  /** Their size estimates. */
  sizes: Map<string, Measured>;
  unfollow: () => void;
}

const lastSegment = (directory: string) => directory.replace(/\/+$/, "").split("/").pop() || directory;

/** Projects as the store keeps them: with a worktree, without test projects and icon addresses, sorted by id. */
export function sanitiseProjects(list: readonly unknown[]): ProjectRecord[] {
  const out: ProjectRecord[] = [];
  for (const item of list) {
    const p = item as ProjectRecord;
    if (!p || typeof p.id !== "string" || !p.id) continue;
    if (typeof p.worktree !== "string" || !p.worktree.trim() || p.worktree.includes("ostrapod-test")) continue;
    if (p.icon && typeof p.icon === "object") {
      const { url: _url, override: _override, ...icon } = p.icon;
      out.push({ ...p, icon });
    } else out.push(p);
  }
  return out.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/** Providers without their deprecated models. */
export function normaliseProviders(value: unknown): ProviderState {
  const v = (value ?? {}) as Partial<ProviderState>;
  const all = (Array.isArray(v.all) ? v.all : []).map((provider: Rec) => {
    const models = provider?.models;
    if (!models || typeof models !== "object") return provider;
    const kept = Object.fromEntries(Object.entries(models).filter(([, m]) => (m as Rec)?.status !== "deprecated"));
    return { ...provider, models: kept };
  });
  return {
    all,
    connected: Array.isArray(v.connected) ? v.connected : [],
    default: v.default && typeof v.default === "object" ? v.default : {},
  };
}

/** Groups asks by session, each group sorted by id; entries without `id` or `sessionID` are dropped. */
export function groupBySession(list: unknown): Record<string, Keyed[]> {
  const out: Record<string, Keyed[]> = {};
  for (const item of Array.isArray(list) ? (list as Keyed[]) : []) {
    if (!item?.id || !item.sessionID) continue;
    (out[item.sessionID] ??= []).push(item);
  }
  for (const group of Object.values(out)) group.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return out;
}

function memoryCache<T>(): Cache<T> {
  let value: T | undefined;
  return { value: () => value, set: (v) => (value = v), ready: Promise.resolve() };
}

function openCache<T>(storage: StorageSource, directory: string, name: string): Cache<T> {
  try {
    const target = Persist.workspace(directory, name, [`${base64Encode(directory)}/${name}.v1`]);
    // Opening the store here lets a store that cannot be had fall back at once.
    storage.storage(target.storage);
    const [store, setStore, ready] = persisted(target, createStore<{ value?: T }>({}), storage);
    return { value: () => store.value, set: (v) => setStore("value", v as never), ready };
  } catch (error) {
    console.warn(`Falling back to memory ${name} cache`, error);
    return memoryCache<T>();
  }
}

export function createGlobalSync(options: GlobalSyncOptions) {
  const owner = getOwner();
  if (!owner) throw new Error("GlobalSync must be created within owner");
  const { sdk, storage } = options;
  const now = options.now ?? Date.now;
  const t: Translator = options.t ?? (() => undefined);
  const say = (key: string, params?: Record<string, unknown>) => t(key, params) ?? key;

  const [data, setData] = createStore<GlobalStore>({
    ready: false,
    path: emptyPath(),
    project: [],
    session_todo: {},
    provider: emptyProvider(),
    provider_auth: {},
    config: {},
    reload: undefined,
  });

  // The project list survives restarts so that it shows at once.
  let projectsSet = false;
  let projectCache: Cache<ProjectRecord[]>;
  try {
    const target = Persist.global("globalSync.project", ["globalSync.project.v1"]);
    storage.storage(target.storage);
    const [cache, setCache, ready] = persisted(target, createStore<{ value?: ProjectRecord[] }>({}), storage);
    projectCache = { value: () => cache.value, set: (v) => setCache("value", v as never), ready };
  } catch (error) {
    console.warn("Falling back to memory globalSync.project cache", error);
    projectCache = memoryCache();
  }
  void projectCache.ready.then(() => {
    const cached = projectCache.value();
    if (!projectsSet && Array.isArray(cached) && cached.length) setData("project", sanitiseProjects(cached));
  });

  const setProjects = (next: ProjectRecord[] | ((old: ProjectRecord[]) => ProjectRecord[])) => {
    projectsSet = true;
    const list = sanitiseProjects(typeof next === "function" ? next([...data.project]) : next);
    setData("project", reconcile(list, { key: "id" }));
    projectCache.set(JSON.parse(JSON.stringify(list)));
  };

  const set = ((...args: unknown[]) => {
    if (args[0] === "project" && args.length === 2) return setProjects(args[1] as ProjectRecord[]);
    (setData as (...a: unknown[]) => void)(...args);
  }) as SetStoreFunction<GlobalStore>;

  // Directory stores and their manager.
  const entries = new Map<string, Entry>();
  const clients = new Map<string, Client>();
  const sessionLimits = new Map<string, number>();
  const ownerPins = new Map<Owner, Set<string>>();
  let disposed = false;

  const clientFor = (directory: string): Client => {
    let client = clients.get(directory);
    if (!client) clients.set(directory, (client = sdk.createClient({ directory, throwOnError: true })));
    return client;
  };

  const busy = (e: Entry) => e.bootstrapping !== undefined || e.loadingSessions !== undefined;

  function disposeEntry(e: Entry): void {
    e.unfollow();
    looseDue.delete(e);
    dropSessionCaches(e.pair[0], e.pair[1], listSessionCacheIDs(e.pair[0]));
    heldDeltasOf(e.pair[0]).clear();
    cacheIndexOf(e.pair[0]).clear();
    e.dispose();
    entries.delete(e.directory);
    queue.forget(e.directory);
    clients.delete(e.directory);
    sessionLimits.delete(e.directory);
    clearSessionPrefetchDirectory(e.directory);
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
      if (busy(e) || e.pins > 0) continue;
      disposeEntry(e);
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

  function createEntry(directory: string): Entry {
    const caches = {
      vcs: openCache<Rec>(storage, directory, "vcs"),
      project: openCache<Rec>(storage, directory, "project"),
      icon: openCache<string>(storage, directory, "icon"),
    };
    const made = createRoot((dispose) => {
      const initial = emptyDirectoryStore();
      initial.vcs = caches.vcs.value();
      initial.projectMeta = caches.project.value();
      initial.icon = caches.icon.value();
      const [store, setStore] = createStore<DirectoryStore>(initial);
      return { pair: [store, setStore] as DirectoryPair, dispose };
    }, owner ?? undefined);
    const entry: Entry = {
      directory,
      ...made,
      lastAccess: now(),
      pins: 0,
      caches,
      loose: new Map(),
      sizes: new Map(),
      unfollow: () => undefined,
    };
    const [store, setStore] = entry.pair;
    entry.unfollow = cacheIndexOf(store).follow((change) => noteLoose(entry, change.sessionID));
    const startMeta = store.projectMeta;
    const startIcon = store.icon;
    void caches.vcs.ready.then(() => {
      const cached = caches.vcs.value();
      if (entries.get(directory) === entry && cached?.branch && !store.vcs?.branch) setStore("vcs", cached);
    });
    void caches.project.ready.then(() => {
      const cached = caches.project.value();
      if (entries.get(directory) === entry && cached && store.projectMeta === startMeta)
        setStore("projectMeta", cached);
    });
    void caches.icon.ready.then(() => {
      const cached = caches.icon.value();
      if (entries.get(directory) === entry && cached && store.icon === startIcon) setStore("icon", cached);
    });
    return entry;
  }

  function ensure(directory: string): Entry {
    let e = entries.get(directory);
    if (e) return e;
    if (!directory) {
      console.error("No directory provided");
      throw new Error(say("error.childStore.storeCreateFailed"));
    }
    try {
      e = createEntry(directory);
    } catch (error) {
      console.error("Failed to create store", error);
      throw new Error(say("error.childStore.storeCreateFailed"));
    }
    entries.set(directory, e);
    markAccessed(directory);
    return e;
  }

  // Sessions that live views keep, by directory: a trim takes them off the list but keeps their caches.
  const keepers = new Map<string, Set<(sessionID: string) => boolean>>();
  const isKept = (directory: string, sessionID: string) => {
    for (const kept of keepers.get(directory) ?? []) if (kept(sessionID)) return true;
    return false;
  };

  /**
   * Drops the caches of sessions that are neither listed nor kept, for when a
   * view lets sessions go; the listed ones it let go fall under the byte bound.
   */
  function dropUnkept(directory: string): void {
    const e = entries.get(directory);
    if (!e) return;
    const listed = new Set(rawOf(e.pair[0]).session.map((s) => s.id));
    const gone: string[] = [];
    for (const id of listSessionCacheIDs(e.pair[0])) {
      if (isKept(directory, id)) continue;
      if (listed.has(id)) noteLoose(e, id);
      else gone.push(id);
    }
    dropSessionsOf(e, gone);
  }

  // Data of sessions no view keeps (events for sessions never opened, or let go)
  // is bounded by the same bytes as a view's cache, the least recently written
  // out first. The check runs in a task of its own after the events' frame.
  const looseDue = new Set<Entry>();
  let looseTimer: ReturnType<typeof setTimeout> | undefined;
  function noteLoose(e: Entry, sessionID: string): void {
    if (isKept(e.directory, sessionID)) return;
    e.loose.delete(sessionID);
    e.loose.set(sessionID, true);
    looseDue.add(e);
    looseTimer ??= setTimeout(() => {
      looseTimer = undefined;
      const due = [...looseDue];
      looseDue.clear();
      for (const entry of due) if (entries.get(entry.directory) === entry) boundLoose(entry);
    }, 0);
  }

  function boundLoose(e: Entry): void {
    const [store] = e.pair;
    let total = 0;
    for (const id of [...e.loose.keys()]) {
      if (isKept(e.directory, id) || !hasSessionCache(store, id)) {
        e.loose.delete(id);
        e.sizes.delete(id);
      } else total += measuredSize(store, id, e.sizes);
    }
    const gone: string[] = [];
    for (const id of e.loose.keys()) {
      if (total <= BYTES_PER_DIRECTORY) break;
      gone.push(id);
      total -= e.sizes.get(id)?.size ?? 0;
    }
    for (const id of gone) {
      e.loose.delete(id);
      e.sizes.delete(id);
    }
    dropSessionsOf(e, gone);
  }

  const dropSessionsOf = (e: Entry, ids: string[]) => {
    if (!ids.length) return;
    dropSessionCaches(e.pair[0], e.pair[1], ids);
    setData(
      "session_todo",
      produce((todo) => {
        for (const id of ids) delete todo[id];
      }),
    );
  };

  // Bootstraps.
  async function bootstrap(): Promise<void> {
    const client = sdk.client;
    let healthy = false;
    try {
      healthy = (await (options.health?.() ?? client.global.health().then((r) => r.data))).healthy === true;
    } catch {
      healthy = false;
    }
    if (!healthy) {
      showToast({
        variant: "error",
        title: say("dialog.server.add.error"),
        description: say("error.globalSync.connectFailed", { url: sdk.url }),
      });
      setData("ready", true);
      return;
    }
    const loads: [string, () => Promise<unknown>][] = [
      [
        "path.get",
        () =>
          retry(() => client.path.get()).then((r) => setData("path", reconcile({ ...emptyPath(), ...(r.data ?? {}) }))),
      ],
      [
        "global.config.get",
        () => retry(() => client.global.config.get()).then((r) => setData("config", reconcile((r.data ?? {}) as Rec))),
      ],
      [
        "project.list",
        () => retry(() => client.project.list()).then((r) => setProjects(Array.isArray(r.data) ? r.data : [])),
      ],
      [
        "provider.list",
        () =>
          retry(() => client.provider.list()).then((r) => setData("provider", reconcile(normaliseProviders(r.data)))),
      ],
      [
        "provider.auth",
        () =>
          retry(() => client.provider.auth()).then((r) =>
            setData("provider_auth", reconcile((r.data ?? {}) as Record<string, unknown[]>)),
          ),
      ],
    ];
    // Each load has a time limit, retries included; one that answers later is still applied.
    const timers: ReturnType<typeof setTimeout>[] = [];
    const outcomes = await Promise.all(
      loads.map(
        ([name, load]) =>
          new Promise<{ name: string; failure?: unknown; late?: boolean }>((resolve) => {
            timers.push(setTimeout(() => resolve({ name, late: true }), GLOBAL_LOAD_LIMIT_MS));
            load().then(
              () => resolve({ name }),
              (failure) => resolve({ name, failure: failure ?? new Error(name) }),
            );
          }),
      ),
    );
    for (const timer of timers) clearTimeout(timer);
    const failures = outcomes.filter((o) => !o.late && o.failure !== undefined).map((o) => o.failure);
    const unanswered = outcomes.filter((o) => o.late).map((o) => o.name);
    if (failures.length || unanswered.length) {
      const parts: string[] = [];
      if (unanswered.length) parts.push(unanswered.join(", "));
      if (failures.length) {
        const more = failures.length > 1 ? say("common.moreCountSuffix", { count: failures.length - 1 }) : "";
        parts.push(formatServerError(failures[0], t) + more);
      }
      showToast({ variant: "error", title: say("common.requestFailed"), description: parts.join("; ") });
    }
    setData("ready", true);
  }

  function bootstrapDirectory(directory: string): Promise<void> {
    const e = ensure(directory);
    if (e.bootstrapping) return e.bootstrapping;
    const [store, setStore] = e.pair;
    pin(directory);
    const run = async () => {
      if (store.status !== "complete") setStore("status", "loading");
      const blocking = async () => {
        const client = clientFor(directory);
        const results = await Promise.allSettled([
          retry(() => client.project.current()).then((r) => setStore("project", (r.data as Rec)?.id ?? "")),
          retry(() => client.provider.list()).then((r) => setStore("provider", reconcile(normaliseProviders(r.data)))),
          retry(() => client.app.agents()).then((r) => setStore("agent", reconcile((r.data ?? []) as Rec[]))),
          retry(() => client.config.get()).then((r) => setStore("config", reconcile((r.data ?? {}) as Rec))),
        ]);
        const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
        if (failed) throw failed.reason;
      };
      try {
        await retryOnInvalidResource(blocking, () => clients.delete(directory));
      } catch (error) {
        console.error("Failed to bootstrap instance", error);
        showToast({
          variant: "error",
          title: say("toast.project.reloadFailed.title", { project: lastSegment(directory) }),
          description: formatServerError(error, t),
        });
      }
      if (store.status !== "complete") setStore("status", "partial");

      const client = clientFor(directory);
      const results = await Promise.allSettled([
        retry(() => client.path.get()).then((r) => {
          if (r.data) setStore("path", reconcile({ ...emptyPath(), ...(r.data as Rec) }));
        }),
        retry(() => client.command.list()).then((r) => setStore("command", reconcile((r.data ?? []) as Rec[]))),
        retry(() => client.session.status()).then((r) =>
          setStore("session_status", reconcile((r.data ?? {}) as Record<string, Rec>)),
        ),
        loadSessions(directory, { force: true }),
        retry(() => client.mcp.status()).then((r) => setStore("mcp", reconcile((r.data ?? {}) as Rec))),
        retry(() => client.lsp.status()).then((r) => setStore("lsp", reconcile((r.data ?? []) as Rec[]))),
        retry(() => client.vcs.get()).then((r) => {
          const vcs = r.data as Rec | undefined;
          if (!vcs || !Object.keys(vcs).length) return;
          setStore("vcs", reconcile(vcs));
          e.caches.vcs.set(vcs);
        }),
        retry(() => client.permission.list()).then((r) => applyGrouped(e, "permission", r.data)),
        retry(() => client.question.list()).then((r) => applyGrouped(e, "question", r.data)),
      ]);
      const failures = results.filter((r): r is PromiseRejectedResult => r.status === "rejected").map((r) => r.reason);
      if (failures.length) console.error("Failed to finish directory bootstrap", failures);
      setStore("status", "complete");
    };
    e.bootstrapping = run().finally(() => {
      e.bootstrapping = undefined;
      unpin(directory);
    });
    return e.bootstrapping;
  }

  function applyGrouped(e: Entry, map: "permission" | "question", list: unknown): void {
    const groups = groupBySession(list);
    const [store, setStore] = e.pair;
    const index = cacheIndexOf(store);
    for (const id of Object.keys(store[map])) if (!groups[id]) setStore(map, id, []);
    for (const [id, group] of Object.entries(groups)) setStore(map, id, reconcile(group, { key: "id" }));
    for (const id of Object.keys(rawOf(store)[map])) index.bump(id);
  }

  /**
   * Loads the directory's session list. `force` (a re-bootstrap) asks the
   * sidecar again even when a large enough list was loaded before.
   */
  function loadSessions(directory: string, opts: { force?: boolean } = {}): Promise<void> {
    const e = ensure(directory);
    const [store, setStore] = e.pair;
    if (e.loadingSessions) {
      // A running load with a smaller limit, or one that a re-bootstrap must repeat, is followed by a new one.
      if (!opts.force && (e.loadingLimit ?? 0) >= store.limit) return e.loadingSessions;
      return e.loadingSessions.then(() => loadSessions(directory, opts));
    }
    const hooks = {
      dropSessions: (ids: string[]) => dropSessionsOf(e, ids),
      isKept: (id: string) => isKept(directory, id),
      now,
    };
    pin(directory);
    e.loadingLimit = store.limit;
    const run = async () => {
      const used = sessionLimits.get(directory);
      if (!opts.force && used !== undefined && used >= store.limit) {
        setTrimmedSessions(e.pair, [...store.session], hooks);
        return;
      }
      const client = clientFor(directory);
      const limit = Math.max(store.limit + SESSION_FETCH_EXTRA, SESSION_FETCH_EXTRA);
      let answered: unknown;
      // A sidecar that refused a limit before is asked without one again.
      let limited = used !== Number.POSITIVE_INFINITY;
      try {
        if (limited) {
          try {
            answered = (await client.session.list({ directory, roots: true, limit })).data;
          } catch {
            limited = false;
          }
        }
        if (!limited) answered = (await client.session.list({ directory, roots: true })).data;
      } catch (error) {
        console.error("Failed to load sessions", error);
        showToast({
          variant: "error",
          title: say("toast.session.listFailed.title", { project: lastSegment(directory) }),
          description: formatServerError(error, t),
        });
        return;
      }
      const all = Array.isArray(answered) ? (answered as SessionInfo[]) : [];
      const roots = all.filter((s) => s?.id && !s.parentID && !s.time?.archived).sort((a, b) => (a.id < b.id ? -1 : 1));
      const children = store.session.filter((s) => s.parentID);
      setTrimmedSessions(e.pair, [...roots, ...children], hooks);
      setStore("sessionTotal", roots.length + (limited && all.length >= limit ? 1 : 0));
      sessionLimits.set(directory, limited ? store.limit : Number.POSITIVE_INFINITY);
    };
    e.loadingSessions = run().finally(() => {
      e.loadingSessions = undefined;
      e.loadingLimit = undefined;
      unpin(directory);
    });
    return e.loadingSessions;
  }

  // Refresh queue: a pending global refresh and directories waiting for a bootstrap.
  const queue = (() => {
    const waiting = new Set<string>();
    let global = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let draining = false;
    const paused = () => data.reload === "pending" || disposed;
    const schedule = () => {
      if (paused() || timer !== undefined || draining) return;
      timer = setTimeout(() => {
        timer = undefined;
        void drain();
      }, 0);
    };
    const drain = async () => {
      draining = true;
      try {
        while (!paused()) {
          if (global) {
            global = false;
            await bootstrap();
          } else if (waiting.size) {
            const batch = [...waiting].slice(0, PARALLEL_BOOTSTRAPS);
            for (const d of batch) waiting.delete(d);
            await Promise.allSettled(batch.filter((d) => entries.has(d)).map((d) => bootstrapDirectory(d)));
          } else break;
          await new Promise((resolve) => setTimeout(resolve, 0));
        }
      } finally {
        draining = false;
      }
      if (global || waiting.size) schedule();
    };
    return {
      push(directory: string) {
        waiting.add(directory);
        schedule();
      },
      global() {
        global = true;
        schedule();
      },
      forget(directory: string) {
        waiting.delete(directory);
      },
      resume: schedule,
      cancel() {
        if (timer !== undefined) clearTimeout(timer);
        timer = undefined;
        waiting.clear();
        global = false;
      },
      get size() {
        return waiting.size + (global ? 1 : 0);
      },
    };
  })();

  // Configuration updates and the window in which restart events are ignored.
  let ignoreUntil = 0;
  let transactions = 0;
  const ignoring = () => transactions > 0 || now() < ignoreUntil;

  const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
  async function rereadGlobal(): Promise<void> {
    const client = sdk.client;
    const [config, provider, auth] = await Promise.allSettled([
      client.global.config.get(),
      client.provider.list(),
      client.provider.auth(),
    ]);
    if (config.status === "fulfilled" && !sameJson(config.value.data ?? {}, data.config))
      setData("config", reconcile((config.value.data ?? {}) as Rec));
    if (provider.status === "fulfilled") {
      const next = normaliseProviders(provider.value.data);
      if (!sameJson(next, data.provider)) setData("provider", reconcile(next));
    }
    if (auth.status === "fulfilled" && !sameJson(auth.value.data ?? {}, data.provider_auth))
      setData("provider_auth", reconcile((auth.value.data ?? {}) as Record<string, unknown[]>));
  }

  const refreshAll = () => {
    queue.global();
    for (const d of entries.keys()) queue.push(d);
  };

  async function updateConfig(config: Rec, opts: { refreshProjects?: boolean } = {}): Promise<void> {
    if (opts.refreshProjects !== false) {
      ignoreUntil = 0;
      setData("reload", "pending");
      try {
        await sdk.client.global.config.update({ config });
        await bootstrap();
        queue.global();
      } finally {
        setData("reload", undefined);
      }
      queue.global();
      return;
    }
    ignoreUntil = Math.max(ignoreUntil, now() + IGNORE_WINDOW_MS);
    try {
      await sdk.client.global.config.update({ config });
    } catch (error) {
      ignoreUntil = 0;
      throw error;
    }
    if (transactions === 0) await rereadGlobal();
  }

  async function transaction<T>(work: () => Promise<T>): Promise<T> {
    transactions++;
    ignoreUntil = Math.max(ignoreUntil, now() + IGNORE_WINDOW_MS);
    try {
      return await work();
    } finally {
      transactions--;
      if (transactions === 0) await rereadGlobal().catch((error) => console.error("Failed to re-read config", error));
    }
  }

  // Events.
  const hooksOf = (e: Entry): ReducerHooks => ({
    dropSessions: (ids) => dropSessionsOf(e, ids),
    setGlobalTodo: (id, todos) => setData("session_todo", id, reconcile(todos as TodoItem[], { key: "id" })),
    reloadLsp: () => {
      void clientFor(e.directory)
        .lsp.status()
        .then((r) => entries.get(e.directory) === e && e.pair[1]("lsp", reconcile((r.data ?? []) as Rec[])))
        .catch((error) => console.error("Failed to reload lsp", error));
    },
    persistVcs: (vcs) => e.caches.vcs.set(JSON.parse(JSON.stringify(vcs))),
    refresh: () => queue.push(e.directory),
    isKept: (id) => isKept(e.directory, id),
    now,
  });

  function onEvent(event: { name: string; details: EventPayload }): void {
    const payload = event.details;
    if (!payload || typeof payload.type !== "string") return;
    if (event.name === "global") {
      if (payload.type === "global.disposed" || payload.type === "server.connected") {
        if (!ignoring()) refreshAll();
        return;
      }
      if (payload.type === "project.updated") {
        const p = payload.properties as ProjectRecord;
        if (!p?.id) return;
        setProjects((list) => {
          const at = list.findIndex((x) => x.id === p.id);
          if (at >= 0) list[at] = { ...list[at]!, ...p };
          else list.push(p);
          return list;
        });
      }
      return;
    }
    const e = entries.get(event.name);
    if (!e) return;
    if (payload.type === "server.instance.disposed" && ignoring()) return;
    markAccessed(event.name);
    applyDirectoryEvent(e.pair, payload, hooksOf(e));
  }

  const stopListening = sdk.event.listen(onEvent);

  onCleanup(() => {
    disposed = true;
    stopListening();
    queue.cancel();
    if (looseTimer !== undefined) clearTimeout(looseTimer);
    looseDue.clear();
    for (const e of [...entries.values()]) {
      e.unfollow();
      dropSessionCaches(e.pair[0], e.pair[1], listSessionCacheIDs(e.pair[0]));
      heldDeltasOf(e.pair[0]).clear();
      cacheIndexOf(e.pair[0]).clear();
      e.dispose();
      clearSessionPrefetchDirectory(e.directory);
    }
    entries.clear();
    clients.clear();
    sessionLimits.clear();
  });

  void bootstrap();

  function child(directory: string, opts: { pin?: boolean; bootstrap?: boolean } = {}): DirectoryPair {
    const existed = entries.has(directory);
    const e = ensure(directory);
    const caller = getOwner();
    if (!existed && opts.bootstrap === false && entries.size > MAX_DIRECTORY_STORES) {
      // A glance at another directory never grows the stores past their bound.
      disposeEntry(e);
      return emptyPair();
    }
    if (opts.pin !== false && caller) pinFor(caller, directory);
    else markAccessed(directory);
    if (opts.bootstrap !== false && e.pair[0].status === "loading") void bootstrapDirectory(directory);
    return e.pair;
  }

  return {
    data,
    set,
    ready: () => data.ready,
    child,
    client: clientFor,
    bootstrap,
    bootstrapDirectory,
    updateConfig,
    transaction,
    project: {
      loadSessions,
      meta(directory: string, patch: Rec): void {
        const e = ensure(directory);
        const old = e.pair[0].projectMeta ?? {};
        const next: Rec = { ...old, ...patch };
        for (const key of ["icon", "commands"])
          if (patch[key] && typeof patch[key] === "object") next[key] = { ...(old[key] ?? {}), ...patch[key] };
        e.caches.project.set(next);
        e.pair[1]("projectMeta", next);
      },
      icon(directory: string, icon: string | undefined): void {
        const e = ensure(directory);
        if (e.pair[0].icon === icon) return;
        e.caches.icon.set(icon);
        e.pair[1]("icon", icon);
      },
    },
    session: {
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
      dropCache(directory: string, ids?: string[]): void {
        const e = entries.get(directory);
        if (ids) {
          clearSessionPrefetch(directory, ids);
          if (e) dropSessionsOf(e, ids);
          return;
        }
        clearSessionPrefetchDirectory(directory);
        if (e) dropSessionsOf(e, [...listSessionCacheIDs(e.pair[0])]);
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
        for (const e of entries.values()) {
          caches += listSessionCacheIDs(e.pair[0]).size;
          pins += e.pins;
        }
        return {
          stores: entries.size,
          caches,
          pins,
          prefetch: prefetch.records + prefetch.inflight,
          clients: clients.size,
        };
      },
    },
    /** Whether a store exists for the directory; for views that must not create one. */
    has: (directory: string) => entries.has(directory),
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
