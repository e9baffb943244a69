// What the system tests read from the page. The host sets `automation` only
// when it runs under their WebDriver; otherwise nothing is exposed.
import { createStore } from "solid-js/store";
import { desktopEvents, type InitStep, type ServerReadyData } from "../shell/bindings";
import { halviGlobal } from "../shell/halvi-global";
import { flushAll, storageFor } from "../shell/persist/lifecycle";
import { Persist, persisted } from "../shell/persist/persist";
import { isTransientError, retry } from "../sdk/errors";
import type { Platform } from "../shell/platform";

export interface StartObserver {
  phase(step: InitStep): void;
  ready(data: ServerReadyData): void;
}

export function installTestHooks(platform: Platform): StartObserver | undefined {
  if (!halviGlobal().automation) return undefined;
  const hooks = {
    persisted,
    Persist,
    createStore,
    storageFor,
    flushAll,
    platform,
    retry,
    isTransientError,
    phases: [] as InitStep["phase"][],
    sidecar: undefined as ServerReadyData | undefined,
    // Counted as the host hands the event back to the page's listeners.
    completions: 0,
  };
  Object.assign(window, { __halviTest: hooks });
  void desktopEvents.loadingWindowComplete.listen(() => hooks.completions++);
  return {
    phase: (step) => hooks.phases.push(step.phase),
    ready: (data) => (hooks.sidecar = data),
  };
}
