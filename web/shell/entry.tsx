import { createSignal, For, onCleanup, Show } from "solid-js";
import { createStore } from "solid-js/store";
import { render } from "solid-js/web";
import { desktopCommands, desktopEvents, type InitStep, type ServerReadyData } from "./bindings";
import { listenForDeepLinks } from "./deep-links";
import { halviGlobal } from "./halvi-global";
import { Channel } from "./ipc";
import { flushAll, storageFor } from "./persist/lifecycle";
import { Persist, persisted } from "./persist/persist";
import { createPlatform } from "./platform";
import { PlatformProvider } from "./platform-context";
import { installZoomKeys } from "./zoom";
import "./entry.css";

const HEARTBEAT_MS = 5000;
const COMPLETE_DELAY_MS = 450;

// Tells the host the page is alive: now, every 5 s, and on focus or visibility.
function startHeartbeat(): () => void {
  const beat = () => void desktopCommands.rendererHeartbeat().catch(() => {});
  beat();
  const timer = setInterval(beat, HEARTBEAT_MS);
  const onVisible = () => document.visibilityState === "visible" && beat();
  window.addEventListener("focus", beat);
  document.addEventListener("visibilitychange", onVisible);
  return () => {
    clearInterval(timer);
    window.removeEventListener("focus", beat);
    document.removeEventListener("visibilitychange", onVisible);
  };
}

function App() {
  const [phases, setPhases] = createSignal<InitStep["phase"][]>([]);
  const [server, setServer] = createSignal<ServerReadyData>();
  const [error, setError] = createSignal<string>();
  onCleanup(startHeartbeat());

  const events = new Channel<InitStep>((step) => setPhases((p) => [...p, step.phase]));
  Promise.all([desktopCommands.awaitInitialization(events), desktopCommands.getDefaultServerUrl().catch(() => null)])
    .then(([data]) => {
      setServer(data);
      setTimeout(() => void desktopEvents.loadingWindowComplete.emit(null).catch(() => {}), COMPLETE_DELAY_MS);
    })
    .catch((e: unknown) => setError(String(e)));

  return (
    <main data-component="app" class="flex h-screen flex-col items-center justify-center gap-4 bg-neutral-950 text-neutral-200">
      <h1 data-slot="title" class="text-2xl">
        {__APP_NAME__}
      </h1>
      <ol data-slot="phases" class="text-sm text-neutral-400">
        <For each={phases()}>{(phase) => <li data-phase={phase}>{phase}</li>}</For>
      </ol>
      <Show when={server()}>{(s) => <p data-slot="server-url">{s().url}</p>}</Show>
      <Show when={error()}>{(e) => <p data-slot="error" role="alert">{e()}</p>}</Show>
    </main>
  );
}

installZoomKeys();
void listenForDeepLinks();
const platform = createPlatform();
// The system tests reach the persistence layer through this; the host sets
// `automation` only when it runs under their WebDriver.
if (halviGlobal().automation)
  Object.assign(window, { __halviTest: { persisted, Persist, createStore, storageFor, flushAll, platform } });
const root = document.getElementById("root");
if (root)
  render(
    () => (
      <PlatformProvider value={platform}>
        <App />
      </PlatformProvider>
    ),
    root,
  );
