// What the directory picker reads of the application: the known paths, the
// active server's projects with their sessions, and a client for the folder
// calls. Tests give the dialog their own.
import { createSdkForServer } from "../sdk/client";
import { useGlobalSDK, useServer } from "../app/slots";
import { usePlatform } from "../shell/platform-context";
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
  const sdk = useGlobalSDK() as { client?: DirectoryClient };
  const platform = usePlatform();
  const client =
    sdk.client ??
    (() => {
      const current = server.current();
      if (!current) throw new Error("Server not available");
      return createSdkForServer({ server: current.http, fetch: platform.fetch, throwOnError: true });
    })();
  return {
    paths: () => ({ home: "", directory: "" }),
    projects: () => server.projects.list().map((p) => ({ worktree: p.worktree })),
    sessions: () => [],
    client,
  };
}
