// Binding reactive records to store keys: which file and key a value lives
// under, legacy-key migration, and merging stored values into the defaults.
import { createSignal, type Accessor } from "solid-js";
import { reconcile, unwrap, type SetStoreFunction } from "solid-js/store";
import { usePlatform } from "../platform-context";
import { DEFAULT_STORE, GLOBAL_STORE, workspaceStorage } from "./names";
import type { Storage } from "./storage";
import { isRecord } from "../guards";

export interface PersistTarget {
  /** Store file; the default store when absent. */
  storage?: string;
  key: string;
  legacy?: string[];
  /** Applied to a stored value before it is merged with the defaults. */
  migrate?: (value: unknown) => unknown;
}

export type PersistInput = PersistTarget | string;

export interface StorageSource {
  storage(name?: string): Storage;
}

export const Persist = {
  global: (key: string, legacy?: string[]): PersistTarget => ({ storage: GLOBAL_STORE, key, legacy }),
  workspace: (directory: string, key: string, legacy?: string[]): PersistTarget => ({
    storage: workspaceStorage(directory),
    key: `workspace:${key}`,
    legacy,
  }),
  session: (directory: string, session: string, key: string, legacy?: string[]): PersistTarget => ({
    storage: workspaceStorage(directory),
    key: `session:${session}:${key}`,
    legacy,
  }),
  scoped: (directory: string, session: string | undefined, key: string, legacy?: string[]): PersistTarget =>
    session ? Persist.session(directory, session, key, legacy) : Persist.workspace(directory, key, legacy),
};

function target(input: PersistInput): PersistTarget {
  return typeof input === "string" ? { key: input } : input;
}

/** Merges a stored value into the defaults (see the key table of each record). */
export function mergeDefaults(defaults: unknown, stored: unknown): unknown {
  if (stored === undefined) return defaults;
  if (stored === null) return null;
  if (Array.isArray(defaults)) return Array.isArray(stored) ? stored : defaults;
  if (isRecord(defaults)) {
    if (!isRecord(stored)) return defaults;
    const out: Record<string, unknown> = { ...defaults };
    for (const [key, value] of Object.entries(stored))
      out[key] = Object.prototype.hasOwnProperty.call(defaults, key) ? mergeDefaults(defaults[key], value) : value;
    return out;
  }
  return stored;
}

/**
 * A stored record whose groups (the members whose defaults are records or
 * lists) hold null or the wrong kind: each such group reads as its defaults,
 * at every depth the defaults name. Answers `stored` itself when it is sound.
 */
export function soundGroups(defaults: unknown, stored: unknown): unknown {
  if (Array.isArray(defaults)) return Array.isArray(stored) ? stored : structuredClone(defaults);
  if (!isRecord(defaults)) return stored;
  if (!isRecord(stored)) return structuredClone(defaults);
  let out: Record<string, unknown> | undefined;
  for (const [key, fallback] of Object.entries(defaults)) {
    if (!Object.prototype.hasOwnProperty.call(stored, key) || stored[key] === undefined) continue;
    const next = soundGroups(fallback, stored[key]);
    if (next !== stored[key]) (out ??= { ...stored })[key] = next;
  }
  return out ?? stored;
}

interface Normal {
  value: unknown;
  text: string;
}

function normalise(text: string, defaults: unknown, migrate?: (value: unknown) => unknown): Normal | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  const value = mergeDefaults(defaults, migrate ? migrate(parsed) : parsed);
  return { value, text: JSON.stringify(value) };
}

async function readValue(t: PersistTarget, defaults: unknown, source: StorageSource): Promise<Normal | undefined> {
  const storage = source.storage(t.storage ?? DEFAULT_STORE);
  const text = await storage.getItem(t.key);
  if (text !== null) {
    const normal = normalise(text, defaults, t.migrate);
    if (!normal) storage.removeItem(t.key);
    else if (normal.text !== text) storage.setItem(t.key, normal.text);
    if (normal) return normal;
  }
  // Older keys all live in the default store; the first usable one moves.
  const legacyStore = source.storage(DEFAULT_STORE);
  for (const key of t.legacy ?? []) {
    const old = await legacyStore.getItem(key);
    if (old === null) continue;
    const normal = normalise(old, defaults, t.migrate);
    if (!normal) {
      legacyStore.removeItem(key);
      continue;
    }
    storage.setItem(t.key, normal.text);
    // The old key goes only once the new one is on disk: a store that could
    // not be opened lives in memory and never saves.
    try {
      await storage.flush();
      legacyStore.removeItem(key);
    } catch (err) {
      console.warn(`Kept legacy ${key}: its new store was not saved`, err);
    }
    return normal;
  }
  return undefined;
}

export type Ready = Accessor<boolean> & { promise: Promise<void> };

export function persisted<T extends object>(
  input: PersistInput,
  [store, setStore]: [T, SetStoreFunction<T>],
  source: StorageSource = usePlatform(),
): [T, SetStoreFunction<T>, Promise<void>, Ready] {
  const t = target(input);
  const defaults = structuredClone(unwrap(store));
  let changed = false;
  const [isReady, setReady] = createSignal(false);

  const setState = ((...args: unknown[]) => {
    changed = true;
    (setStore as (...a: unknown[]) => void)(...args);
    source.storage(t.storage ?? DEFAULT_STORE).setItem(t.key, JSON.stringify(unwrap(store)));
  }) as SetStoreFunction<T>;

  const read = readValue(t, defaults, source)
    .then((normal) => {
      // A change made meanwhile by the page wins over the stored value.
      if (normal && !changed && typeof normal.value === "object" && normal.value !== null)
        setStore(reconcile(normal.value as T));
    })
    .catch((err) => console.warn(`Failed to read persisted ${t.key}`, err))
    .finally(() => setReady(true));

  const ready = Object.assign(isReady, { promise: read }) as Ready;
  return [store, setState, read, ready];
}

export function removePersisted(input: PersistInput, platform: StorageSource): void {
  const t = target(input);
  platform.storage(t.storage ?? DEFAULT_STORE).removeItem(t.key);
}
