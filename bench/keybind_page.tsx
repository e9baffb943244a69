// What the keybind benchmark injects into the real page (built by
// bench/keybind_bench.mjs): the Settings and Command contexts over a store in
// memory, with `count` registered options, each bound to its own keys.
import { render } from "solid-js/web";
import { CommandProvider, useCommand, type CommandOption } from "../web/contexts/command";
import { SettingsProvider } from "../web/contexts/settings";
import type { StorageSource } from "../web/shell/persist/persist";
import type { Storage } from "../web/shell/persist/storage";

function memoryStorage(): Storage {
  const items = new Map<string, string>();
  return {
    getItem: async (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
    clear: async () => items.clear(),
    key: async (index) => [...items.keys()][index] ?? null,
    getLength: async () => items.size,
    get length() {
      return Promise.resolve(items.size);
    },
    flush: async () => {},
    hasPendingWrites: () => false,
  };
}

const KEYS = [..."abcdefghijklmnopqrstuvwxyz0123456789", ...Array.from({ length: 12 }, (_, i) => `f${i + 1}`)];
const MODIFIERS = ["ctrl", "alt", "shift", "meta"];

/** `count` distinct keybinds: every key under each non-empty set of modifiers. */
export function keybinds(count: number): string[] {
  const out: string[] = [];
  for (let bits = 1; bits < 16 && out.length < count; bits++)
    for (const key of KEYS) {
      if (out.length === count) break;
      out.push([...MODIFIERS.filter((_, i) => bits & (1 << i)), key].join("+"));
    }
  return out;
}

let hits = 0;
export const hitCount = () => hits;

/** Mounts the dispatcher with `count` options; answers its disposer once they are registered. */
export function mountDispatcher(count: number): Promise<() => void> {
  const memory = memoryStorage();
  const storage: StorageSource = { storage: () => memory };
  const binds = keybinds(count);
  const options: CommandOption[] = binds.map((keybind, i) => ({
    id: `bench.${i}`,
    title: `Bench ${i}`,
    keybind,
    onSelect: () => void hits++,
  }));
  const root = document.createElement("div");
  document.body.append(root);
  return new Promise((resolve) => {
    let dispose = () => {};
    function Register() {
      const command = useCommand();
      command.register("bench", () => options);
      queueMicrotask(() =>
        resolve(() => {
          dispose();
          root.remove();
        }),
      );
      return null;
    }
    dispose = render(
      () => (
        <SettingsProvider storage={storage}>
          <CommandProvider storage={storage} dialogOpen={() => false}>
            <Register />
          </CommandProvider>
        </SettingsProvider>
      ),
      root,
    );
  });
}
