// What the directory picker reads of the application: the known paths, the
// active server's projects with their sessions, and a client for the folder
// calls. Tests give the dialog their own.
import { useServer } from "../server/server";
import { useGlobalSDK } from "../sync/global-sdk";
import { useGlobalSync } from "../sync/providers";
import { existingStore, knownProject, type ProjectSync, type ServerProjects } from "../contexts/layout-projects";
import type { DirectoryClient, PickerProject, PickerSession, StartPaths } from "./directory-search";

export interface DirectoryPickerSource {
  paths(): StartPaths;
  projects(): readonly PickerProject[];
  /** The sessions a directory's store already holds; never creates or pins a store. */
  sessions(directory: string): readonly PickerSession[];
  client: DirectoryClient;
  /** The active server refused its credentials (or has none to give): its folders cannot be read. */
  credentialsRefused?(): boolean;
  /** The name of the active server when it does not answer its health check. */
  unreachable?(): string | undefined;
}

export function createDirectoryPickerSource(options: {
  server: Pick<ServerProjects, "list">;
  sync: Pick<ProjectSync, "data" | "has" | "child">;
  client: DirectoryClient;
}): DirectoryPickerSource {
  const { server, sync } = options;
  return {
    paths: () => ({ home: sync.data.path.home, directory: sync.data.path.directory }),
    projects: () =>
      server.list().map((entry) => {
        const known = knownProject(sync, entry.worktree);
        return { worktree: entry.worktree, name: known?.name, sandboxes: known?.sandboxes };
      }),
    // Opening the picker must not evict the stores of open directories.
    sessions: (directory) => existingStore(sync, directory)?.session ?? [],
    client: options.client,
  };
}

export function useDirectoryPickerSource(): DirectoryPickerSource {
  const server = useServer();
  return {
    ...createDirectoryPickerSource({ server: server.projects, sync: useGlobalSync(), client: useGlobalSDK().client }),
    credentialsRefused: () => server.needsPassword(server.key()),
    unreachable: () => (server.healthy() === false ? server.name() : undefined),
  };
}
