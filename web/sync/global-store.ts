// The mirror of the sidecar's global state. Its project list is kept clean
// (see `sanitiseProjects`) and survives restarts so that it shows at once.
import { createStore, reconcile, type SetStoreFunction } from "solid-js/store";
import type { StorageSource } from "../shell/persist/persist";
import { openProjectListCache } from "./persisted-cache";
import { emptyPath, emptyProvider, type GlobalStore, type ProjectRecord, type ProviderState, type Rec } from "./types";

export type ProjectUpdate = ProjectRecord[] | ((old: ProjectRecord[]) => ProjectRecord[]);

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

export function createGlobalStore(storage: StorageSource) {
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

  // The cached list shows until the sidecar's list (or a change) is set.
  let projectsSet = false;
  const projectCache = openProjectListCache(storage);
  void projectCache.ready.then(() => {
    const cached = projectCache.value();
    if (!projectsSet && Array.isArray(cached) && cached.length) setData("project", sanitiseProjects(cached));
  });

  const setProjects = (next: ProjectUpdate) => {
    projectsSet = true;
    const list = sanitiseProjects(typeof next === "function" ? next([...data.project]) : next);
    setData("project", reconcile(list, { key: "id" }));
    projectCache.set(JSON.parse(JSON.stringify(list)));
  };

  /** The store's setter for the page; a whole project list goes through `setProjects`. */
  const set = ((...args: unknown[]) => {
    if (args[0] === "project" && args.length === 2) return setProjects(args[1] as ProjectRecord[]);
    (setData as (...a: unknown[]) => void)(...args);
  }) as SetStoreFunction<GlobalStore>;

  return { data, setData, set, setProjects };
}

export type GlobalState = ReturnType<typeof createGlobalStore>;
