// Scroll positions of session views, cached per key and written to the
// layout record 250 ms after the last change, or at once on a flush.

export interface ScrollPosition {
  x: number;
  y: number;
}

export type ScrollMap = Record<string, ScrollPosition>;

export const SCROLL_DEBOUNCE_MS = 250;

export interface ScrollPersistenceInput {
  /** The recorded positions of a key. */
  read: (key: string) => ScrollMap | undefined;
  /** Merges a key's positions into the record. */
  write: (key: string, scroll: ScrollMap) => void;
}

export interface ScrollPersistence {
  seed: (key: string) => void;
  scroll: (key: string, panel: string) => ScrollPosition | undefined;
  setScroll: (key: string, panel: string, position: ScrollPosition) => void;
  forget: (key: string) => void;
  flush: () => void;
  dispose: () => void;
}

export function createScrollPersistence(input: ScrollPersistenceInput): ScrollPersistence {
  const cache = new Map<string, ScrollMap>();
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  const dirty = new Set<string>();

  const seed = (key: string) => {
    const cached = cache.get(key);
    if (cached && Object.keys(cached).length > 0) return;
    cache.set(key, { ...(input.read(key) ?? {}) });
  };

  const write = (key: string) => {
    clearTimeout(timers.get(key));
    timers.delete(key);
    if (!dirty.delete(key)) return;
    input.write(key, { ...(cache.get(key) ?? {}) });
  };

  return {
    seed,
    scroll: (key, panel) => cache.get(key)?.[panel] ?? input.read(key)?.[panel],
    setScroll: (key, panel, position) => {
      seed(key);
      let map = cache.get(key);
      if (!map) cache.set(key, (map = {}));
      const old = map[panel];
      if (old && old.x === position.x && old.y === position.y) return;
      map[panel] = { x: position.x, y: position.y };
      dirty.add(key);
      clearTimeout(timers.get(key));
      timers.set(
        key,
        setTimeout(() => write(key), SCROLL_DEBOUNCE_MS),
      );
    },
    forget: (key) => {
      clearTimeout(timers.get(key));
      timers.delete(key);
      dirty.delete(key);
      cache.delete(key);
    },
    flush: () => {
      for (const key of [...dirty]) write(key);
    },
    dispose: () => {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
      dirty.clear();
    },
  };
}
