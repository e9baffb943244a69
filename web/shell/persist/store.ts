// Opening store files and saving them through the host's crash-safe
// protocol. Each file is opened once per page; one that cannot be opened is
// replaced by an in-memory store whose saves always fail, so that nothing is
// ever written over the file.
import { commands } from "../host";
import { messageDialog } from "../plugins/dialog";
import { loadPluginStore, type PluginStore } from "../plugins/store";

export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export interface OpenedStore extends PluginStore {
  /** Set when the file could not be opened and this store lives in memory only. */
  readonly fallbackError?: string;
}

function memoryStore(error: unknown): OpenedStore {
  const data = new Map<string, unknown>();
  return {
    fallbackError: errorText(error),
    get: async (key) => (data.has(key) ? data.get(key) : null),
    set: async (key, value) => void data.set(key, value),
    setJsonText: async (key, json) => void data.set(key, json),
    delete: async (key) => data.delete(key),
    clear: async () => data.clear(),
    keys: async () => [...data.keys()],
    length: async () => data.size,
    save: async () => {
      throw error;
    },
  };
}

export function fallbackMessage(reason: string, language = navigator.language): string {
  if (language.toLowerCase().startsWith("zh"))
    return `Halvi 无法安全加载本地数据，已进入临时只读恢复模式。原数据未被修改。请完全退出 Halvi 后重试；若仍失败，请将下方原因发送给客服。\n\n原因：${reason}`;
  return `Halvi could not safely load local data and entered temporary read-only recovery mode. Your original data was not changed. Fully quit Halvi and try again; if it still fails, send the reason below to support.\n\nReason: ${reason}`;
}

// Save = stage, the plugin's save, commit, then an asset sweep in the
// background. Any failing step asks the host to recover the file.
function withProtocol(name: string, store: PluginStore): OpenedStore {
  return {
    ...store,
    save: async () => {
      try {
        await commands.stageStore(name);
        await store.save();
        await commands.commitStore(name);
      } catch (err) {
        await commands.recoverStore(name).catch(() => {});
        throw err;
      }
      commands.gcAssets().catch(() => {});
    },
  };
}

async function open(name: string): Promise<OpenedStore> {
  try {
    await commands.recoverStore(name);
    try {
      await commands.migrateStore(name);
    } catch (err) {
      console.warn(`Failed to migrate Halvi store ${name}; loading original data`, err);
    }
    return withProtocol(name, await loadPluginStore(name));
  } catch (err) {
    console.error("Failed to load Halvi store; using process-memory fallback", err);
    messageDialog(fallbackMessage(errorText(err)), { title: "Halvi", kind: "error" }).catch(() => {});
    return memoryStore(err);
  }
}

const opened = new Map<string, Promise<OpenedStore>>();

/** Opens a store file once per name; every caller shares the result. */
export function loadStore(name: string): Promise<OpenedStore> {
  let store = opened.get(name);
  if (!store) {
    store = open(name);
    opened.set(name, store);
  }
  return store;
}

/** Forgets every opened store; for tests that install a new host. */
export function resetStores(): void {
  opened.clear();
}
