// The Highlights context: after an update, the highlights of the new
// releases once, unless the user switched them off.
import { createEffect, createSignal, onCleanup, type Accessor, type Component } from "solid-js";
import { createStore } from "solid-js/store";
import { createSimpleContext } from "../kit/context";
import { useDialog } from "../kit/dialog";
import { persisted, type StorageSource } from "../shell/persist/persist";
import { usePlatform } from "../shell/platform-context";
import { isNewerVersion, normalizeVersion, RELEASE_NOTES_URL, selectHighlights, type Highlight } from "./release-notes";
import { useSettings } from "./settings";

export const HIGHLIGHTS_KEY = "highlights.v1";
export const SHOW_DELAY_MS = 500;

export interface Highlights {
  ready: Accessor<boolean>;
  from: Accessor<string | undefined>;
  to: Accessor<string | undefined>;
  last: Accessor<string | undefined>;
  markSeen: () => void;
}

interface HighlightsBase {
  storage?: StorageSource;
  /** The platform's version and fetch unless given; for tests. */
  version?: string;
  fetch?: (input: string, init?: RequestInit) => Promise<Response>;
}

// The dialog that shows the highlights is given from above, since dialogs
// stand on a floor above the contexts; tests may take the list directly.
export type HighlightsProps = HighlightsBase &
  (
    | { releaseNotes: Component<{ highlights: Highlight[] }>; show?: undefined }
    | { show: (highlights: Highlight[]) => void; releaseNotes?: undefined }
  );

function createHighlights(props: HighlightsProps): Highlights {
  const platform = props.storage && props.version && props.fetch ? undefined : usePlatform();
  const settings = useSettings();
  const dialog = props.show ? undefined : useDialog();
  const version = props.version ?? platform?.version ?? "";
  const fetcher = props.fetch ?? platform?.fetch ?? ((input, init) => fetch(input, init));
  const ReleaseNotes = props.releaseNotes;
  const show =
    props.show ??
    ((list: Highlight[]) => {
      if (ReleaseNotes) dialog?.show(() => <ReleaseNotes highlights={list} />);
    });
  const [store, setStore, , ready] = persisted(
    HIGHLIGHTS_KEY,
    createStore<{ version?: string }>({}),
    props.storage ?? platform,
  );
  const [change, setChange] = createSignal<{ from: string; to: string }>();
  const markSeen = () => setStore("version", version);

  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  let decided = false;
  onCleanup(() => {
    controller.abort();
    clearTimeout(timer);
  });

  const start = async (from: string) => {
    const response = await fetcher(RELEASE_NOTES_URL, {
      headers: { Accept: "application/json" },
      signal: controller.signal,
    });
    if (!response.ok) return;
    const list = selectHighlights(await response.json(), from, version);
    if (controller.signal.aborted) return;
    if (list.length === 0) return markSeen();
    timer = setTimeout(() => {
      markSeen();
      show(list);
    }, SHOW_DELAY_MS);
  };

  createEffect(() => {
    if (decided || !ready() || !settings.ready() || !version) return;
    decided = true;
    const last = store.version;
    if (!last) return markSeen(); // first run
    if (normalizeVersion(last) === normalizeVersion(version)) return;
    // A downgrade has nothing new to show; the running version counts as seen.
    if (isNewerVersion(last, version)) return markSeen();
    setChange({ from: last, to: version });
    if (!settings.general.releaseNotes()) return markSeen();
    // Failures stay silent and unmarked, so that the next start tries again.
    start(last).catch(() => {});
  });

  return {
    ready,
    from: () => change()?.from,
    to: () => change()?.to,
    last: () => store.version,
    markSeen,
  };
}

const context = createSimpleContext<Highlights, HighlightsProps>({
  name: "Highlights",
  init: createHighlights,
  gate: false,
});

export const HighlightsProvider = context.provider;
export const useHighlights = context.use;
