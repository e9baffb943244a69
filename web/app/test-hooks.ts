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
    // Every text put into the page from here on (before the first render), in order.
    texts: [] as string[],
  };
  window.__halviTest = hooks;
  recordTexts(hooks.texts);
  void desktopEvents.loadingWindowComplete.listen(() => hooks.completions++);
  return {
    phase: (step) => hooks.phases.push(step.phase),
    ready: (data) => (hooks.sidecar = data),
  };
}

// Text nodes and accessible names as they are added, up to a few hundred.
function recordTexts(into: string[]): void {
  const LIMIT = 500;
  const note = (text: string | null | undefined) => {
    const trimmed = text?.trim();
    if (trimmed && into.length < LIMIT) into.push(trimmed);
  };
  const visit = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) return note(node.textContent);
    if (!(node instanceof Element) || node.closest("noscript, script, style")) return;
    note(node.getAttribute("aria-label"));
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
    for (let next = walker.nextNode(); next && into.length < LIMIT; next = walker.nextNode()) {
      if (next instanceof Element) note(next.getAttribute("aria-label"));
      else note(next.textContent);
    }
  };
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "characterData") note(record.target.textContent);
      else record.addedNodes.forEach(visit);
    }
    if (into.length >= LIMIT) observer.disconnect();
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
}
