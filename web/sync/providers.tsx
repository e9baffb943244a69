// The providers that put the sync stores in the stack: `GlobalSyncProvider`
// below `GlobalSDK`, and the per-directory `Sync` below `SDK`.
import { createEffect, type JSX } from "solid-js";
import { useLanguage } from "../i18n/language";
import { createSimpleContext } from "../kit/context";
import type { Translator } from "../sdk/errors";
import { useCheckServerHealth } from "../server/health";
import { useServer } from "../server/server";
import { usePlatform } from "../shell/platform-context";
import { useGlobalSDK } from "./global-sdk";
import { createGlobalSync, GlobalSyncContext, useGlobalSync } from "./global-sync";
import { useSDK } from "./sdk";
import { preservedSessions } from "./preserve";
import { createSync, type Sync } from "./sync";
import { testHook } from "../shell/halvi-global";

export { useGlobalSync } from "./global-sync";

export function GlobalSyncProvider(props: { children?: JSX.Element }): JSX.Element {
  const sdk = useGlobalSDK();
  const platform = usePlatform();
  const language = useLanguage();
  const server = useServer();
  const check = useCheckServerHealth();
  // The first check waits for a keyring answer still coming: without it the
  // password would be missing and the check refused.
  const settled = new Promise<void>((resolve) =>
    createEffect(() => {
      if (!server.secretPending(server.key())) resolve();
    }),
  );
  const sync = createGlobalSync({
    sdk,
    storage: platform,
    t: language.t as Translator,
    health: () => settled.then(() => check(sdk.connection())),
  });
  // The system tests read the mirrored stores through the page's test hook.
  const hooks = testHook();
  if (hooks) hooks.globalSync = sync;
  return <GlobalSyncContext value={sync}>{props.children}</GlobalSyncContext>;
}

const context = createSimpleContext<Sync>({
  name: "Sync",
  init: () => {
    const sdk = useSDK();
    return createSync({
      global: useGlobalSync(),
      directory: sdk.directory,
      // Read at each use: the client is made again for new credentials.
      get client() {
        return sdk.client;
      },
      createClient: sdk.createClient,
      preserve: preservedSessions,
    });
  },
});

export const SyncProvider = context.provider;
export const useSync = context.use;

/** The directory's store for the shared `Data` provider. */
export function useDirectoryData(): unknown {
  return useSync().data;
}
