// Write-behind storage of one store file: writes are kept in memory, batched
// for 250 ms, their images moved to assets, and saved through the host's
// protocol one save at a time. A failed save keeps the writes and retries.
import { commands } from "../host";
import { IMAGE_COMPOSER_KEY, prepareValue } from "./offload";
import { errorText, loadStore } from "./store";

export const DEBOUNCE_MS = 250;
export const MAX_ATTEMPTS = 5;
export const MAX_RETRY_DELAY_MS = 30_000;
export const PARALLEL_PREPARES = 2;

export interface Storage {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  clear(): Promise<void>;
  key(index: number): Promise<string | null>;
  getLength(): Promise<number>;
  readonly length: Promise<number>;
  /** Saves everything pending now; rejects when the save fails. */
  flush(): Promise<void>;
  /** Whether a write or clear is still waiting for its save. */
  hasPendingWrites(): boolean;
}

interface Entry {
  value: string | null;
  protect: boolean;
  ready: boolean;
}

function semaphore(limit: number) {
  let running = 0;
  const waiting: (() => void)[] = [];
  return async <T>(task: () => Promise<T>): Promise<T> => {
    if (running >= limit) await new Promise<void>((resolve) => waiting.push(resolve));
    running++;
    try {
      return await task();
    } finally {
      running--;
      waiting.shift()?.();
    }
  };
}

type SaveFailureListener = (store: string, reason: string) => void;
const saveFailureListeners = new Set<SaveFailureListener>();

/**
 * Hears a store's failed saves at once, once per store and reason until a
 * save of that store works again; answers a function that stops listening.
 */
export function onSaveFailure(listener: SaveFailureListener): () => void {
  saveFailureListeners.add(listener);
  return () => void saveFailureListeners.delete(listener);
}

export function retryDelay(failures: number): number {
  return Math.min(DEBOUNCE_MS * 2 ** Math.min(failures, 10), MAX_RETRY_DELAY_MS);
}

export function createStorage(name: string): Storage {
  const pending = new Map<string, Entry>();
  const versions = new Map<string, number>();
  const protectedKeys = new Set<string>();
  const reads = new Map<string, Promise<string | null>>();
  const readsInFlight = new Set<{ generation: number; done: Promise<unknown> }>();
  const prepare = semaphore(PARALLEL_PREPARES);
  let generation = 0;
  let clearPending = false;
  let saving: Promise<void> | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let failures = 0;
  let backedUp = false;
  // The reasons already told since the last save that worked.
  const told = new Set<string>();

  const storeAsset = (mime: string, data: string) => commands.storeAsset(mime, data);
  const prepared = (key: string, text: string) => prepare(() => prepareValue(key, text, storeAsset));

  function schedule(delay: number): void {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      save().catch((err) => console.error("Failed to persist Halvi store; write retained for retry", err));
    }, delay);
  }

  function record(key: string, value: string | null, ready: boolean): void {
    versions.set(key, (versions.get(key) ?? 0) + 1);
    const previous = pending.get(key);
    pending.set(key, { value, protect: (previous?.protect ?? false) || protectedKeys.has(key), ready });
    failures = 0;
    schedule(DEBOUNCE_MS);
  }

  async function read(key: string): Promise<string | null> {
    const gen = generation;
    const version = versions.get(key);
    const store = await loadStore(name);
    const raw = await store.get(key);
    const text = raw === null || raw === undefined ? null : typeof raw === "string" ? raw : JSON.stringify(raw);
    const value = text === null ? null : await prepared(key, text);
    if (generation !== gen || versions.get(key) !== version) return pending.get(key)?.value ?? null;
    if (key === IMAGE_COMPOSER_KEY) protectedKeys.add(key);
    if (value !== null && value !== text) {
      pending.set(key, { value, protect: true, ready: true });
      schedule(DEBOUNCE_MS);
    }
    return value;
  }

  function getItem(key: string): Promise<string | null> {
    const entry = pending.get(key);
    if (entry) return Promise.resolve(entry.value);
    if (clearPending) return Promise.resolve(null);
    const shared = reads.get(key);
    if (shared) return shared;
    const request = read(key);
    const gen = generation;
    const tracked = { generation: gen, done: request.catch(() => {}) };
    reads.set(key, request);
    readsInFlight.add(tracked);
    tracked.done.then(() => {
      readsInFlight.delete(tracked);
      if (reads.get(key) === request) reads.delete(key);
    });
    return request;
  }

  async function backupOnce(): Promise<void> {
    if (backedUp) return;
    // A failed backup is forgotten so that the next save tries again.
    await commands.backupStore(name);
    backedUp = true;
  }

  async function write(): Promise<void> {
    const gen = generation;
    const clearing = clearPending;
    const batch = [...pending.entries()];
    await Promise.all(
      batch
        .filter(([, entry]) => !entry.ready)
        .map(([key, entry]) =>
          // lint-ok: an entry waiting to be prepared is a write, never a removal
          prepared(key, entry.value!).then((value) => {
            if (pending.get(key) !== entry) return;
            if (value !== entry.value) {
              entry.value = value;
              entry.protect = true;
            }
            entry.ready = true;
          }),
        ),
    );
    const current = batch.filter(([key, entry]) => pending.get(key) === entry && entry.ready);
    if (current.some(([, entry]) => entry.protect)) await backupOnce();
    const store = await loadStore(name);
    if (clearing && generation === gen) await store.clear();
    for (const [key, entry] of current) {
      if (pending.get(key) !== entry) continue;
      if (entry.value === null) await store.delete(key);
      // Already JSON text: it crosses as it is.
      else await store.setJsonText(key, entry.value);
    }
    await store.save();
    for (const [key, entry] of current) if (pending.get(key) === entry) pending.delete(key);
    if (clearing && generation === gen) clearPending = false;
  }

  async function save(): Promise<void> {
    clearTimeout(timer);
    timer = undefined;
    // Wait for this generation's reads and for any save under way.
    for (;;) {
      const gen = generation;
      const waits = [...readsInFlight].filter((r) => r.generation === gen).map((r) => r.done);
      if (waits.length) {
        await Promise.all(waits);
        continue;
      }
      if (saving) {
        await saving.catch(() => {});
        continue;
      }
      break;
    }
    if (pending.size === 0 && !clearPending) return;
    const run = write().finally(() => {
      if (saving === run) saving = null;
    });
    saving = run;
    try {
      await run;
    } catch (err) {
      failures++;
      if (failures < MAX_ATTEMPTS) schedule(retryDelay(failures));
      const reason = errorText(err);
      if (!told.has(reason)) {
        told.add(reason);
        for (const listener of saveFailureListeners) listener(name, reason);
      }
      throw err;
    }
    failures = 0;
    told.clear();
    if (pending.size > 0 || clearPending) schedule(DEBOUNCE_MS);
  }

  const storage: Storage = {
    getItem,
    setItem: (key, value) => record(key, value, false),
    removeItem: (key) => record(key, null, true),
    clear() {
      generation++;
      pending.clear();
      versions.clear();
      protectedKeys.clear();
      reads.clear();
      clearPending = true;
      return save();
    },
    async key(index) {
      await save().catch(() => {});
      const keys = await (await loadStore(name)).keys();
      return keys[index] ?? null;
    },
    async getLength() {
      await save().catch(() => {});
      return (await loadStore(name)).length();
    },
    get length() {
      return storage.getLength();
    },
    flush: save,
    hasPendingWrites: () => pending.size > 0 || clearPending,
  };
  return storage;
}
