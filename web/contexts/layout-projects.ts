// The sidebar's project list: the server's open projects, each sandbox
// replaced by the project it belongs to, enriched from the sync store and
// given a colour that is kept with the project.
import { batch, createEffect, createMemo, createSignal, on, untrack } from "solid-js";
import type { ServerContextValue } from "../server/server";
import type { GlobalSync } from "../sync/global-sync";
import type { ProjectRecord, Rec } from "../sync/types";

export const PROJECT_COLORS = ["pink", "mint", "orange", "purple", "cyan", "lime"] as const;
export const GLOBAL_PROJECT = "global";

export type ServerProjects = Pick<
  ServerContextValue["projects"],
  "list" | "open" | "close" | "expand" | "collapse" | "move"
>;

/** The part of the sync store that the project list reads and writes. */
export type ProjectSync = Pick<GlobalSync, "data" | "ready" | "has" | "child" | "client"> & {
  project: Pick<GlobalSync["project"], "loadSessions" | "meta" | "icon">;
};

export interface ProjectIcon {
  url?: string;
  override?: string;
  color?: string;
}

export interface LayoutProject extends Omit<ProjectRecord, "id" | "icon"> {
  /** The sidecar's project id; absent while the project is unknown. */
  id?: string;
  worktree: string;
  expanded: boolean;
  icon: ProjectIcon;
}

/**
 * The project a directory belongs to: a sandbox gives way to its project's
 * directory, repeatedly; a cycle leaves the directory as it is.
 */
export function resolveRoot(directory: string, projects: readonly ProjectRecord[]): string {
  const owner = new Map<string, string>();
  for (const project of projects)
    for (const sandbox of project.sandboxes ?? [])
      if (sandbox !== project.worktree && !owner.has(sandbox)) owner.set(sandbox, project.worktree);
  const seen = new Set([directory]);
  let at = directory;
  for (;;) {
    const next = owner.get(at);
    if (next === undefined) return at;
    if (seen.has(next)) return directory;
    seen.add(next);
    at = next;
  }
}

/** A store that exists already, read without creating, pinning or bootstrapping one. */
export function existingStore(sync: Pick<ProjectSync, "has" | "child">, directory: string) {
  return sync.has(directory) ? sync.child(directory, { pin: false, bootstrap: false })[0] : undefined;
}

/** The sidecar's project of a listed directory: by its store's project id, else by worktree. */
export function knownProject(sync: Pick<ProjectSync, "has" | "child" | "data">, directory: string) {
  const id = existingStore(sync, directory)?.project;
  const projects = sync.data.project;
  return (id && projects.find((p) => p.id === id)) || projects.find((p) => p.worktree === directory);
}

const text = (value: unknown) => (typeof value === "string" && value !== "" ? value : undefined);

/** Whether a directory's own metadata says anything worth showing. */
const hasLocalMeta = (meta: Rec | undefined) =>
  !!meta && !!(text(meta.name) || meta.commands?.start || text(meta.icon?.override) || text(meta.icon?.color));

export function createLayoutProjects(options: { server: ServerProjects; sync: ProjectSync }) {
  const { server, sync } = options;
  // Every listed project's sessions, once, as the context starts (which also
  // gives each its store before the list reads them).
  for (const entry of untrack(server.list)) if (entry.worktree) void sync.project.loadSessions(entry.worktree);

  const enriched = createMemo((): LayoutProject[] => {
    return server.list().map((entry) => {
      // A glance at an existing store only: the list never creates, pins or bootstraps one.
      const store = existingStore(sync, entry.worktree);
      const known = knownProject(sync, entry.worktree);
      const meta = store?.projectMeta;
      const base: LayoutProject = {
        ...(known ?? {}),
        worktree: entry.worktree,
        expanded: entry.expanded,
        icon: {
          url: text(known?.icon?.url),
          override: text(known?.icon?.override) ?? store?.icon,
          color: text(known?.icon?.color),
        },
      };
      if (known?.id !== GLOBAL_PROJECT && (known || !hasLocalMeta(meta))) return base;
      return {
        ...base,
        id: GLOBAL_PROJECT,
        name: text(meta?.name),
        commands: meta?.commands,
        icon: {
          url: base.icon.url,
          override: text(meta?.icon?.override) ?? base.icon.override,
          color: text(meta?.icon?.color),
        },
      };
    });
  });

  // Colours chosen in this page, by directory; and the updates under way.
  const [chosen, setChosen] = createSignal<Record<string, string>>({});
  const storing = new Set<string>();

  const storeColor = (project: LayoutProject, color: string) => {
    const directory = project.worktree;
    if (project.id === GLOBAL_PROJECT) return sync.project.meta(directory, { icon: { color } });
    if (!project.id || storing.has(directory)) return;
    storing.add(directory);
    const forget = () => storing.delete(directory);
    // Kept in the set after success: the sidecar's "project.updated" brings the colour back.
    void sync
      .client(directory)
      .project.update({ projectID: project.id, directory, icon: { color } })
      .then((answer) => (answer as { error?: unknown } | undefined)?.error !== undefined && forget(), forget);
  };

  // Once per change of the list: colour what has none, then keep each new colour.
  createEffect(
    on(enriched, (list) => {
      const picked = { ...untrack(chosen) };
      let changed = false;
      for (const project of list) {
        if (project.icon.color || picked[project.worktree]) continue;
        const used = new Set(
          list.filter((p) => p.worktree !== project.worktree).map((p) => p.icon.color ?? picked[p.worktree]),
        );
        const free = PROJECT_COLORS.filter((c) => !used.has(c));
        const pool = free.length ? free : PROJECT_COLORS;
        const color = pool[Math.floor(Math.random() * pool.length)] ?? pool[0];
        if (color === undefined) continue;
        picked[project.worktree] = color;
        changed = true;
      }
      if (changed) setChosen(picked);
      for (const project of list) {
        const color = picked[project.worktree];
        if (!project.icon.color && color) storeColor(project, color);
      }
    }),
  );

  // The icon cache follows the projects' own icons.
  createEffect(() => {
    if (!sync.ready()) return;
    for (const project of enriched()) {
      if (!project.id || project.id === GLOBAL_PROJECT || project.icon.override === undefined) continue;
      const override = project.icon.override;
      untrack(() => sync.project.icon(project.worktree, override));
    }
  });

  // A sandbox listed by itself gives way to its project.
  createEffect(() => {
    const moves = server
      .list()
      .map((entry) => ({ entry, root: resolveRoot(entry.worktree, sync.data.project) }))
      .filter(({ entry, root }) => root !== entry.worktree);
    if (!moves.length) return;
    untrack(() =>
      batch(() => {
        const opened = new Set<string>();
        for (const { entry, root } of moves) {
          server.close(entry.worktree);
          if (!opened.has(root)) {
            opened.add(root);
            server.open(root);
          }
          if (entry.expanded) server.expand(root);
        }
      }),
    );
  });

  const list = createMemo(() => {
    const picked = chosen();
    return enriched().map((p) =>
      p.icon.color || !picked[p.worktree] ? p : { ...p, icon: { ...p.icon, color: picked[p.worktree] } },
    );
  });

  return {
    list,
    /** Opens the directory's project (a sandbox's own project), its sessions loaded first. */
    async open(directory: string): Promise<void> {
      const root = resolveRoot(directory, sync.data.project);
      if (server.list().some((p) => p.worktree === root)) return;
      try {
        await sync.project.loadSessions(root);
      } catch (error) {
        // The store could not be made (the sync store has said why): nothing to open.
        console.error("Failed to open project", error);
        return;
      }
      server.open(root);
    },
    close: (directory: string) => server.close(directory),
    expand: (directory: string) => server.expand(directory),
    collapse: (directory: string) => server.collapse(directory),
    move: (directory: string, index: number) => server.move(directory, index),
  };
}

export type LayoutProjects = ReturnType<typeof createLayoutProjects>;
