// Applying the event stream: global events refresh everything or update the
// project list; a directory's events go to its store (when it has one) through
// the reducers, which reach the rest of the sync code by their hooks only.
import { reconcile } from "solid-js/store";
import type { GlobalState } from "./global-store";
import { applyDirectoryEvent, type ReducerHooks } from "./reducers";
import type { RefreshQueue } from "./refresh-queue";
import type { SessionTrim } from "./session-trim";
import type { DirectoryEntry, StoreRegistry } from "./store-registry";
import type { EventPayload, ProjectRecord, Rec, TodoItem } from "./types";

export interface EventApplierOptions {
  registry: StoreRegistry;
  trim: Pick<SessionTrim, "drop" | "isKept">;
  global: Pick<GlobalState, "setData" | "setProjects">;
  queue: Pick<RefreshQueue, "global" | "push">;
  /** Whether restart events are ignored now (a configuration write of the page's own). */
  ignoring: () => boolean;
  now: () => number;
}

export function createEventApplier(options: EventApplierOptions) {
  const { registry, trim, queue, ignoring, now } = options;
  const { setData, setProjects } = options.global;

  const refreshAll = () => {
    queue.global();
    for (const d of registry.directories()) queue.push(d);
  };

  const hooksOf = (e: DirectoryEntry): ReducerHooks => ({
    dropSessions: (ids) => trim.drop(e, ids),
    setGlobalTodo: (id, todos) => setData("session_todo", id, reconcile(todos as TodoItem[], { key: "id" })),
    reloadLsp: () => {
      void registry
        .clientFor(e.directory)
        .lsp.status()
        .then((r) => registry.get(e.directory) === e && e.pair[1]("lsp", reconcile((r.data ?? []) as Rec[])))
        .catch((error) => console.error("Failed to reload lsp", error));
    },
    persistVcs: (vcs) => e.caches.vcs.set(JSON.parse(JSON.stringify(vcs))),
    refresh: () => queue.push(e.directory),
    isKept: (id) => trim.isKept(e.directory, id),
    now,
  });

  return function onEvent(event: { name: string; details: EventPayload }): void {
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
          const old = list[at];
          if (old) list[at] = { ...old, ...p };
          else list.push(p);
          return list;
        });
      }
      return;
    }
    const e = registry.get(event.name);
    if (!e) return;
    if (payload.type === "server.instance.disposed" && ignoring()) return;
    registry.markAccessed(event.name);
    applyDirectoryEvent(e.pair, payload, hooksOf(e));
  };
}
