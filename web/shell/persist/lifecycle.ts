// One write-behind storage per store file for the page's lifetime, and the
// flush of all of them when the page is hidden, unloaded or about to close.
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

/** Flushes every storage created so far; answers whether all saved. */
export async function flushAll(): Promise<boolean> {
  const results = await Promise.allSettled([...storages.values()].map((s) => s.flush()));
  return results.every((r) => r.status === "fulfilled");
}

async function confirmUnsavedClose(): Promise<boolean> {
  try {
    return await confirmDialog(UNSAVED_CLOSE_QUESTION, { title: "Halvi", kind: "warning" });
  } catch {
    // Without the dialog plugin the page's own confirm still asks the user.
    return window.confirm(UNSAVED_CLOSE_QUESTION);
  }
}

/** Answers the host's close handshake after flushing. */
export async function handleBeforeClose(): Promise<void> {
  const close = (await flushAll()) || (await confirmUnsavedClose());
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
  return () => {
    document.removeEventListener("visibilitychange", onVisibility);
    window.removeEventListener("pagehide", onHide);
    window.removeEventListener(BEFORE_CLOSE_EVENT, onBeforeClose);
  };
}

/** Forgets every storage; for tests that install a new host. */
export function resetStorages(): void {
  storages.clear();
}
