// Loading from the sidecar: the global bootstrap behind `ready`, a directory's
// bootstrap (what the views need first, then the rest), and its session list.
// A load pins its store so that no eviction takes it meanwhile.
import { reconcile } from "solid-js/store";
import { getFilename } from "../kit/path";
import { showToast } from "../kit/toast";
import { formatServerError, retry, retryOnInvalidResource, type Translator } from "../sdk/errors";
import { cacheIndexOf, rawOf } from "./cache";
import type { GlobalState } from "./global-store";
import { normaliseProviders } from "./global-store";
import { setTrimmedSessions } from "./reducers";
import type { SessionTrim } from "./session-trim";
import type { DirectoryEntry, StoreRegistry } from "./store-registry";
import {
  emptyPath,
  GLOBAL_LOAD_LIMIT_MS,
  SESSION_FETCH_EXTRA,
  type Keyed,
  type Rec,
  type SessionInfo,
  type SyncSDK,
} from "./types";

export interface LoaderOptions {
  sdk: Pick<SyncSDK, "url" | "client" | "refused">;
  /** The server's health within the health check's limit; the client's check when absent. */
  health?: () => Promise<{ healthy: boolean; unauthorized?: true }>;
  global: Pick<GlobalState, "setData" | "setProjects">;
  registry: StoreRegistry;
  trim: Pick<SessionTrim, "drop" | "isKept">;
  t: Translator;
  now: () => number;
}

/** Loads running on a store. */
interface Running {
  bootstrapping?: Promise<void>;
  sessions?: Promise<void>;
  /** The store's limit when the running session-list load started. */
  sessionsLimit?: number;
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

export function createLoader(options: LoaderOptions) {
  const { sdk, registry, trim, t, now } = options;
  const { setData, setProjects } = options.global;
  const say = (key: string, params?: Record<string, unknown>) => t(key, params) ?? key;
  const running = new WeakMap<DirectoryEntry, Running>();
  // The limit each directory's list was last loaded with; infinite when the sidecar refused a limit.
  const sessionLimits = new Map<string, number>();
  // What failed, to load again when the credentials change.
  let globalFailed = false;
  const failedDirectories = new Set<string>();
  // A load refused for the credentials says nothing: the refusal is told once, elsewhere.
  const refused = () => sdk.refused?.() === true;

  const runningOn = (e: DirectoryEntry) => {
    let r = running.get(e);
    if (!r) running.set(e, (r = {}));
    return r;
  };

  /** The error toast for a directory's load that failed. */
  const toastFailure = (title: string, directory: string, error: unknown) => {
    failedDirectories.add(directory);
    if (refused()) return;
    showToast({
      variant: "error",
      title: say(title, { project: getFilename(directory) || directory }),
      description: formatServerError(error, t),
    });
  };

  async function bootstrap(): Promise<void> {
    let healthy = false;
    let unauthorized = false;
    try {
      const answer = await (options.health?.() ?? sdk.client.global.health().then((r) => r.data));
      healthy = answer?.healthy === true;
      unauthorized = (answer as { unauthorized?: true } | undefined)?.unauthorized === true;
    } catch {
      healthy = false;
    }
    globalFailed = !healthy;
    if (!healthy) {
      if (unauthorized || refused()) {
        setData("ready", true);
        return;
      }
      showToast({
        variant: "error",
        title: say("dialog.server.add.error"),
        description: say("error.globalSync.connectFailed", { url: sdk.url }),
      });
      setData("ready", true);
      return;
    }
    // Taken after the check, which may have waited for the password.
    const client = sdk.client;
    const loads: [string, () => Promise<unknown>][] = [
      [
        "error.globalSync.load.path",
        () =>
          retry(() => client.path.get()).then((r) => setData("path", reconcile({ ...emptyPath(), ...(r.data ?? {}) }))),
      ],
      [
        "error.globalSync.load.config",
        () => retry(() => client.global.config.get()).then((r) => setData("config", reconcile((r.data ?? {}) as Rec))),
      ],
      [
        "error.globalSync.load.projects",
        () => retry(() => client.project.list()).then((r) => setProjects(Array.isArray(r.data) ? r.data : [])),
      ],
      [
        "error.globalSync.load.providers",
        () =>
          retry(() => client.provider.list()).then((r) => setData("provider", reconcile(normaliseProviders(r.data)))),
      ],
      [
        "error.globalSync.load.providerAuth",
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
    if (failures.length) globalFailed = true;
    if ((failures.length || unanswered.length) && !refused()) {
      const parts: string[] = [];
      if (unanswered.length)
        parts.push(say("error.globalSync.unanswered", { loads: unanswered.map((key) => say(key)).join(", ") }));
      if (failures.length) {
        const more = failures.length > 1 ? say("common.moreCountSuffix", { count: failures.length - 1 }) : "";
        parts.push(formatServerError(failures[0], t) + more);
      }
      showToast({ variant: "error", title: say("common.requestFailed"), description: parts.join("; ") });
    }
    setData("ready", true);
  }

  function bootstrapDirectory(directory: string): Promise<void> {
    const e = registry.ensure(directory);
    const r = runningOn(e);
    if (r.bootstrapping) return r.bootstrapping;
    const [store, setStore] = e.pair;
    registry.pin(directory);
    const run = async () => {
      if (store.status !== "complete") setStore("status", "loading");
      const blocking = async () => {
        const client = registry.clientFor(directory);
        const results = await Promise.allSettled([
          retry(() => client.project.current()).then((r) => setStore("project", (r.data as Rec)?.id ?? "")),
          retry(() => client.provider.list()).then((r) => setStore("provider", reconcile(normaliseProviders(r.data)))),
          retry(() => client.app.agents()).then((r) => setStore("agent", reconcile((r.data ?? []) as Rec[]))),
          retry(() => client.config.get()).then((r) => setStore("config", reconcile((r.data ?? {}) as Rec))),
        ]);
        const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
        if (failed) throw failed.reason;
      };
      failedDirectories.delete(directory);
      try {
        await retryOnInvalidResource(blocking, () => registry.dropClient(directory));
      } catch (error) {
        console.error("Failed to bootstrap instance", error);
        toastFailure("toast.project.reloadFailed.title", directory, error);
      }
      if (store.status !== "complete") setStore("status", "partial");

      const client = registry.clientFor(directory);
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
    r.bootstrapping = run().finally(() => {
      r.bootstrapping = undefined;
      registry.unpin(directory);
    });
    return r.bootstrapping;
  }

  function applyGrouped(e: DirectoryEntry, map: "permission" | "question", list: unknown): void {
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
    const e = registry.ensure(directory);
    const r = runningOn(e);
    const [store, setStore] = e.pair;
    if (r.sessions) {
      // A running load with a smaller limit, or one that a re-bootstrap must repeat, is followed by a new one.
      if (!opts.force && (r.sessionsLimit ?? 0) >= store.limit) return r.sessions;
      return r.sessions.then(() => loadSessions(directory, opts));
    }
    const hooks = {
      dropSessions: (ids: string[]) => trim.drop(e, ids),
      isKept: (id: string) => trim.isKept(directory, id),
      now,
    };
    registry.pin(directory);
    r.sessionsLimit = store.limit;
    const run = async () => {
      const used = sessionLimits.get(directory);
      if (!opts.force && used !== undefined && used >= store.limit) {
        setTrimmedSessions(e.pair, [...store.session], hooks);
        return;
      }
      const client = registry.clientFor(directory);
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
        toastFailure("toast.session.listFailed.title", directory, error);
        return;
      }
      const all = Array.isArray(answered) ? (answered as SessionInfo[]) : [];
      const roots = all.filter((s) => s?.id && !s.parentID && !s.time?.archived).sort((a, b) => (a.id < b.id ? -1 : 1));
      const children = store.session.filter((s) => s.parentID);
      setTrimmedSessions(e.pair, [...roots, ...children], hooks);
      setStore("sessionTotal", roots.length + (limited && all.length >= limit ? 1 : 0));
      sessionLimits.set(directory, limited ? store.limit : Number.POSITIVE_INFINITY);
    };
    r.sessions = run().finally(() => {
      r.sessions = undefined;
      r.sessionsLimit = undefined;
      registry.unpin(directory);
    });
    return r.sessions;
  }

  registry.onDispose((e) => {
    sessionLimits.delete(e.directory);
    failedDirectories.delete(e.directory);
  });

  /** Loads again what failed: the global state and each directory whose load failed. */
  function reloadFailed(): void {
    if (globalFailed) void bootstrap();
    for (const directory of [...failedDirectories]) if (registry.has(directory)) void bootstrapDirectory(directory);
  }

  return {
    bootstrap,
    bootstrapDirectory,
    loadSessions,
    reloadFailed,
    /** Whether a load runs on the store. */
    busy: (e: DirectoryEntry) => {
      const r = running.get(e);
      return r?.bootstrapping !== undefined || r?.sessions !== undefined;
    },
    /** Forgets every directory's list limit, for the end of the owner. */
    clear: () => sessionLimits.clear(),
  };
}

export type Loader = ReturnType<typeof createLoader>;
