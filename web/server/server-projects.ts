// The open projects of the active server, in the order the sidebar shows
// them, each expanded or not, and the one opened last.
import type { Accessor } from "solid-js";
import type { SetStoreFunction } from "solid-js/store";
import type { ProjectRecord, StoredServers } from "./server-store";

export function createServerProjects(
  stored: StoredServers,
  setStored: SetStoreFunction<StoredServers>,
  projectKey: Accessor<string>,
) {
  function update(fn: (projects: ProjectRecord[]) => ProjectRecord[]): void {
    const key = projectKey();
    if (!key) return;
    setStored("projects", key, (projects) => fn(projects ?? []));
  }
  const expanded = (worktree: string, expanded: boolean) =>
    update((projects) => projects.map((p) => (p.worktree === worktree ? { ...p, expanded } : p)));

  return {
    list: (): ProjectRecord[] => stored.projects[projectKey()] ?? [],
    open(worktree: string): void {
      update((projects) =>
        projects.some((p) => p.worktree === worktree) ? projects : [{ worktree, expanded: true }, ...projects],
      );
    },
    close(worktree: string): void {
      update((projects) => projects.filter((p) => p.worktree !== worktree));
    },
    expand: (worktree: string): void => expanded(worktree, true),
    collapse: (worktree: string): void => expanded(worktree, false),
    move(worktree: string, index: number): void {
      update((projects) => {
        const from = projects.findIndex((p) => p.worktree === worktree);
        if (from < 0 || from === index) return projects;
        const next = [...projects];
        const [item] = next.splice(from, 1);
        if (item) next.splice(index, 0, item);
        return next;
      });
    },
    last: (): string | undefined => stored.lastProject[projectKey()],
    touch(worktree: string): void {
      const key = projectKey();
      if (key) setStored("lastProject", key, worktree);
    },
  };
}
