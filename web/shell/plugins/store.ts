// Page side of the key-value store plugin: one resource id per opened store file.
import { pluginCommands } from "../bindings";

const store = pluginCommands.store;

export interface PluginStore {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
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
    delete: (key) => store.delete(rid, key),
    clear: async () => void (await store.clear(rid)),
    keys: () => store.keys(rid),
    length: () => store.length(rid),
    save: async () => void (await store.save(rid)),
  };
}
