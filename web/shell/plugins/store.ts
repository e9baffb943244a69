// Page side of the key-value store plugin: one resource id per opened store file.
import { pluginCommands } from "../bindings";
import { invokeWithJsonText } from "../ipc";

const store = pluginCommands.store;

export interface PluginStore {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  /**
   * Stores `json` as the key's text value, as `set(key, json)` does; JSON text
   * crosses without being escaped into the call again.
   */
  setJsonText(key: string, json: string): Promise<void>;
  delete(key: string): Promise<boolean>;
  clear(): Promise<void>;
  keys(): Promise<string[]>;
  length(): Promise<number>;
  save(): Promise<void>;
}

/** Opens a store file by name, without automatic saving and with empty defaults. */
export async function loadPluginStore(name: string): Promise<PluginStore> {
  const rid = await store.load(name, { autoSave: false, defaults: {} });
  return {
    get: (key) => store.get(rid, key),
    set: async (key, value) => void (await store.set(rid, key, value)),
    setJsonText: async (key, json) => {
      try {
        await invokeWithJsonText<null>("plugin:store|set", { rid, key }, "value", json);
      } catch (err) {
        // Text that is not JSON goes as a plain string: slower, and stored the same.
        if (typeof err !== "string" || !err.includes(": not JSON text")) throw err;
        await store.set(rid, key, json);
      }
    },
    delete: (key) => store.delete(rid, key),
    clear: async () => void (await store.clear(rid)),
    keys: () => store.keys(rid),
    length: () => store.length(rid),
    save: async () => void (await store.save(rid)),
  };
}
