// The fixed places of the contexts that other parts of the interface build.
// Until one is built, a stand-in holds its place, so that the order of the
// stack never changes; each is replaced by an export of the real context.
import type { JSX } from "solid-js";
import { createSimpleContext } from "../kit/context";
export { CommandProvider, useCommand } from "../contexts/command";
export { HighlightsProvider } from "../contexts/highlights";
export { LayoutProvider } from "../contexts/layout";
export { SettingsProvider } from "../contexts/settings";

type Children = { children?: JSX.Element };
const PassThrough = (props: Children): JSX.Element => props.children;

export { ServerProvider, useServer } from "../server/server";
export type { ServerEntry } from "../server/entry";
import { useServer } from "../server/server";

/** The part of a sidecar client that the directory route uses. */
export interface DirectoryClient {
  path: { get(): Promise<{ data?: unknown }> };
}

// Stand-in of the event stream's context. Without the sidecar client it has
// no client to give, so directory routes keep the decoded directory.
const globalSDK = createSimpleContext({
  name: "GlobalSDK",
  init: () => {
    const servers = useServer();
    return {
      url: () => servers.current()?.http.url,
      createClient(_options: { directory?: string; throwOnError?: boolean } = {}): DirectoryClient {
        throw new Error("Server not available");
      },
    };
  },
});
export const GlobalSDKProvider = globalSDK.provider;
export const useGlobalSDK = globalSDK.use;

export { Font as FontRegistry } from "../contexts/font";
export const GlobalSyncProvider = PassThrough;
export const SDKProvider = (props: Children & { directory: string }): JSX.Element => props.children;
export const SyncProvider = PassThrough;

/** The directory's sync data for the shared `Data` provider; none until the directory sync exists. */
export function useDirectoryData(): unknown {
  return undefined;
}
