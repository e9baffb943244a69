// Page side of the key-value store plugin: one resource id per opened store file.
import { invoke } from "../ipc";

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
  const rid = await invoke<number>("plugin:store|load", { path: name, options: { autoSave: false, defaults: {} } });
  const call = <T>(cmd: string, args: Record<string, unknown> = {}) =>
    invoke<T>(`plugin:store|${cmd}`, { rid, ...args });
  return {
    get: (key) => call("get", { key }),
    set: async (key, value) => void (await call("set", { key, value })),
    delete: (key) => call<boolean>("delete", { key }),
    clear: async () => void (await call("clear")),
    keys: () => call<string[]>("keys"),
    length: () => call<number>("length"),
    save: async () => void (await call("save")),
  };
}
