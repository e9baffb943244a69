// Application start in the main window: wait for the host's start-up answer
// and the saved default server, then mount the application.
import { createEffect, createResource, onCleanup, Show, type JSX } from "solid-js";
import { render } from "solid-js/web";
import { initI18n, t as desktopText } from "../i18n/desktop";
import type { ServerReadyData } from "../shell/bindings";
import { listenForDeepLinks } from "../shell/deep-links";
import { halviGlobal } from "../shell/halvi-global";
import { createPlatform, type Platform } from "../shell/platform";
import { PlatformProvider } from "../shell/platform-context";
import { installZoomKeys } from "../shell/zoom";
import { AppBaseProviders, AppInterface } from "./app";
import { captureExternalLinks } from "./external-links";
import { Heartbeat } from "./heartbeat";
import { handleNotificationClick } from "../kit/navigate";
import type { ServerEntry } from "../server/entry";
import { installTestHooks, type StartObserver } from "./test-hooks";

export const COMPLETE_DELAY_MS = 450;

/** Whether the host has a self-updater (never, in this program); read once at start. */
export let updaterEnabled = false;

/** The local sidecar as the server list's one entry. */
export function localServer(data: ServerReadyData, displayName: string): ServerEntry {
  return {
    displayName,
    type: "sidecar",
    variant: "base",
    http: {
      url: data.url,
      ...(data.username ? { username: data.username } : {}),
      ...(data.password ? { password: data.password } : {}),
    },
  };
}

export function App(props: { platform: Platform; observer?: StartObserver }): JSX.Element {
  const platform = props.platform;
  // Nobody shows the phases in the main window; the channel only lets the call run.
  const [sidecar] = createResource(async () => {
    const data = await platform.awaitInitialization((step) => props.observer?.phase(step));
    props.observer?.ready(data);
    return data;
  });
  const [savedDefault] = createResource(() => platform.getDefaultServer().catch(() => null));
  // The local server's name is a desktop text: it waits for the stored language's texts.
  const [desktopTexts] = createResource(() => initI18n().then(() => true));
  const ready = () => !sidecar.loading && !savedDefault.loading && !desktopTexts.loading;

  // Reading a failed start-up answer throws inside the error boundary.
  const servers = (): ServerEntry[] => {
    const data = sidecar();
    return data ? [localServer(data, desktopText("desktop.server.local") ?? "Local Server")] : [];
  };

  createEffect(() => {
    if (!ready()) return;
    const timer = setTimeout(() => void platform.loadingWindowComplete().catch(() => {}), COMPLETE_DELAY_MS);
    onCleanup(() => clearTimeout(timer));
    onCleanup(captureExternalLinks(platform.openLink));
  });

  return (
    <PlatformProvider value={platform}>
      {/* Outside every gate and the error boundary: it beats from the first render on, error page included. */}
      <Heartbeat />
      <AppBaseProviders>
        <Show when={ready()}>
          <AppInterface servers={servers()} defaultServer={savedDefault() ?? "sidecar"} />
        </Show>
      </AppBaseProviders>
    </PlatformProvider>
  );
}

export function startApp(root: HTMLElement): () => void {
  updaterEnabled = halviGlobal().updaterEnabled ?? false;
  installZoomKeys();
  void initI18n().catch(() => {});
  void listenForDeepLinks();
  const platform: Platform = createPlatform({
    t: (key) => desktopText(key) ?? key,
    onNotificationClick: (href) => handleNotificationClick(href, platform.openLink),
  });
  const observer = installTestHooks(platform);
  const dispose = render(() => <App platform={platform} observer={observer} />, root);
  // Fetched and evaluated while the start-up answer and the stored language
  // are awaited. Asked for before the first render, it arrived during it and
  // its parsing ran straight after, the two one long stretch.
  void AppInterface.preload();
  return dispose;
}
