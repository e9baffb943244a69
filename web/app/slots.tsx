// The fixed places of the contexts that other parts of the interface build.
// Until one is built, a stand-in holds its place, so that the order of the
// stack never changes; each is replaced by an export of the real context.
import type { JSX } from "solid-js";
export { CommandProvider, useCommand } from "../contexts/command";
export { HighlightsProvider } from "../contexts/highlights";
export { LayoutProvider } from "../contexts/layout";
export { SettingsProvider } from "../contexts/settings";

type Children = { children?: JSX.Element };
const PassThrough = (props: Children): JSX.Element => props.children;

export { ServerProvider, useServer } from "../server/server";
export type { ServerEntry } from "../server/entry";
export { GlobalSDKProvider, useGlobalSDK, type GlobalSDK } from "../sync/global-sdk";
export { SDKProvider, useSDK, type SDK } from "../sync/sdk";

export { Font as FontRegistry } from "../contexts/font";
export const GlobalSyncProvider = PassThrough;
export const SyncProvider = PassThrough;

/** The directory's sync data for the shared `Data` provider; none until the directory sync exists. */
export function useDirectoryData(): unknown {
  return undefined;
}
