// The fixed places of the contexts that other parts of the interface build.
// Until one is built, a stand-in holds its place, so that the order of the
// stack never changes; each is replaced by an export of the real context.
export { CommandProvider, useCommand } from "../contexts/command";
export { HighlightsProvider } from "../contexts/highlights";
export { LayoutProvider, useLayout } from "../contexts/layout";
export { SettingsProvider } from "../contexts/settings";

export { ServerProvider, useServer } from "../server/server";
export type { ServerEntry } from "../server/entry";
export { GlobalSDKProvider, useGlobalSDK, type GlobalSDK } from "../sync/global-sdk";
export { SDKProvider, useSDK, type SDK } from "../sync/sdk";

export { Font as FontRegistry } from "../contexts/font";
export { GlobalSyncProvider, SyncProvider, useDirectoryData, useGlobalSync, useSync } from "../sync/providers";
