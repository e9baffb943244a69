// Mounts the `GlobalSDK` context over the shared fake sidecar, the way the
// application stack does (platform, language, server list, server key).
import { render } from "@solidjs/testing-library";
import { ErrorBoundary, Show, type JSX } from "solid-js";
import { LanguageProvider } from "../../i18n/language";
import { FakeEventSource, FakeSidecar } from "../../sdk/testing/fake-sidecar";
import type { ServerEntry } from "../../server/entry";
import { ServerProvider, useServer } from "../../server/server";
import { resetStorages } from "../../shell/persist/lifecycle";
import { resetStores } from "../../shell/persist/store";
import { createPlatform, type Platform } from "../../shell/platform";
import { PlatformProvider } from "../../shell/platform-context";
import { installFakeHost, type FakeHost } from "../../shell/testing/fake-host";
import { GlobalSDKProvider, useGlobalSDK, type GlobalSDK } from "../global-sdk";

export const TEST_SERVER: ServerEntry = {
  type: "sidecar",
  variant: "base",
  displayName: "Local Server",
  http: { url: "http://127.0.0.1:4096", username: "halvi", password: "per-start" },
};

export interface MountedGlobalSDK {
  host: FakeHost;
  sidecar: FakeSidecar;
  events: FakeEventSource;
  platform: Platform;
  /** The context, once the stack below the server list has rendered. */
  sdk: () => GlobalSDK | undefined;
  server: () => ReturnType<typeof useServer>;
  /** What creating the context threw, if it did. */
  error: () => unknown;
  unmount: () => void;
}

/**
 * Renders the stack with `children` inside `GlobalSDK`. The sidecar answers
 * both the webview's fetch (stubbed globally by the caller with
 * `vi.stubGlobal("fetch", mounted.sidecar.fetch)` when needed) and the
 * platform's.
 */
export function mountGlobalSDK(
  options: {
    servers?: ServerEntry[];
    defaultServer?: string;
    /** Prepares the fake host (stored files) before anything mounts. */
    setup?: (host: FakeHost) => void;
    children?: () => JSX.Element;
  } = {},
): MountedGlobalSDK {
  resetStores();
  resetStorages();
  const host = installFakeHost();
  options.setup?.(host);
  const sidecar = new FakeSidecar();
  const events = new FakeEventSource();
  sidecar.on("global.event", events.handler);
  const platform: Platform = { ...createPlatform(), fetch: sidecar.fetch };
  let sdk: GlobalSDK | undefined;
  let error: unknown;
  let server!: ReturnType<typeof useServer>;
  const Probe = () => {
    sdk = useGlobalSDK();
    return null;
  };
  const ServerProbe = () => {
    server = useServer();
    return null;
  };
  const { unmount } = render(() => (
    <PlatformProvider value={platform}>
      <LanguageProvider>
        <ServerProvider servers={options.servers ?? [TEST_SERVER]} defaultServer={options.defaultServer ?? "sidecar"}>
          <ServerProbe />
          <Show when={server.key()} keyed>
            {(_key) => (
              <ErrorBoundary fallback={(e) => void (error = e)}>
                <GlobalSDKProvider>
                  <Probe />
                  {options.children?.()}
                </GlobalSDKProvider>
              </ErrorBoundary>
            )}
          </Show>
        </ServerProvider>
      </LanguageProvider>
    </PlatformProvider>
  ));
  return { host, sidecar, events, platform, sdk: () => sdk, server: () => server, error: () => error, unmount };
}
