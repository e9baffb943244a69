// One write-behind storage per store file for the page's lifetime, and the
// flush of all of them when the page is hidden, unloaded or about to close.
import { halviGlobal } from "../halvi-global";
import { commands } from "../host";
import { confirmDialog } from "../plugins/dialog";
import { DEFAULT_STORE } from "./names";
import { createStorage, type Storage } from "./storage";

export const BEFORE_CLOSE_EVENT = "halvi:before-close";
export const UNSAVED_CLOSE_QUESTION = "Halvi 无法安全保存最新数据。仍要退出吗？";

const storages = new Map<string, Storage>();

export function storageFor(name: string = DEFAULT_STORE): Storage {
  let storage = storages.get(name);
  if (!storage) {
    storage = createStorage(name);
    storages.set(name, storage);
  }
  return storage;
}

// Below the host's 8 s close fallback, so the page still answers (and can
// ask about unsaved data) before the window closes regardless.
export const FLUSH_LIMIT_MS = 7_000;

/**
 * Flushes every storage until none has pending writes: a write made while a
 * save was running only starts its timer, so one round is not enough.
 * Answers whether everything was saved within the time limit.
 */
export async function flushAll(): Promise<boolean> {
  const deadline = Date.now() + FLUSH_LIMIT_MS;
  for (;;) {
    const results = await Promise.allSettled([...storages.values()].map((s) => s.flush()));
    if (!results.every((r) => r.status === "fulfilled")) return false;
    if (![...storages.values()].some((s) => s.hasPendingWrites())) return true;
    if (Date.now() >= deadline) return false;
  }
}

async function confirmUnsavedClose(): Promise<boolean> {
  try {
    return await confirmDialog(UNSAVED_CLOSE_QUESTION, { title: "Halvi", kind: "warning" });
  } catch {
    // Without the dialog plugin the page's own confirm still asks the user.
    return window.confirm(UNSAVED_CLOSE_QUESTION);
  }
}

/** Flushes before the process ends; when that fails, asks whether to end anyway. */
export async function flushBeforeExit(): Promise<boolean> {
  return (await flushAll()) || (await confirmUnsavedClose());
}

/** Answers the host's close handshake after flushing. */
export async function handleBeforeClose(): Promise<void> {
  const close = await flushBeforeExit();
  await (close ? commands.rendererCloseReady() : commands.rendererCloseCancel()).catch(() => {});
}

/** Installs the flush listeners; answers a function that removes them. */
export function installFlushHooks(): () => void {
  const onVisibility = () => {
    if (document.visibilityState === "hidden") void flushAll();
  };
  const onHide = () => void flushAll();
  const onBeforeClose = () => void handleBeforeClose();
  document.addEventListener("visibilitychange", onVisibility);
  window.addEventListener("pagehide", onHide);
  window.addEventListener(BEFORE_CLOSE_EVENT, onBeforeClose);
  // The host holds a reload until this answers; a page that could not save
  // stays.
  halviGlobal().flushBeforeUnload = flushAll;
  // Until the host hears this, it closes the window without asking.
  void commands.rendererCloseListening().catch(() => {});
  return () => {
    delete halviGlobal().flushBeforeUnload;
    document.removeEventListener("visibilitychange", onVisibility);
    window.removeEventListener("pagehide", onHide);
    window.removeEventListener(BEFORE_CLOSE_EVENT, onBeforeClose);
  };
}

/** Forgets every storage; for tests that install a new host. */
export function resetStorages(): void {
  storages.clear();
}
