// What the directory picker reads of the application: the known paths, the
// active server's projects with their sessions, and a client for the folder
// calls. Tests give the dialog their own.
import { useGlobalSDK, useServer } from "../app/slots";
import type { DirectoryClient, PickerProject, PickerSession, StartPaths } from "./directory-search";

export interface DirectoryPickerSource {
  paths(): StartPaths;
  projects(): readonly PickerProject[];
  /** The sessions a directory's store already holds; never creates or pins a store. */
  sessions(directory: string): readonly PickerSession[];
  client: DirectoryClient;
}

export function useDirectoryPickerSource(): DirectoryPickerSource {
  const server = useServer();
  const sdk = useGlobalSDK();
  return {
    paths: () => ({ home: "", directory: "" }),
    projects: () => server.projects.list().map((p) => ({ worktree: p.worktree })),
    sessions: () => [],
    client: sdk.client,
  };
}
