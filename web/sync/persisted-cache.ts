// What the sync stores keep across restarts so that it shows at once: the
// project list, and per directory its vcs state, project settings and icon.
// Each value has a stored key of its own, or lives in memory only when the
// store cannot be had.
import { createStore } from "solid-js/store";
import { base64Encode } from "../shell/base64";
import { Persist, persisted, type PersistTarget, type StorageSource } from "../shell/persist/persist";
import type { DirectoryPair, DirectoryStore, ProjectRecord, Rec } from "./types";

export interface Cache<T> {
  value: () => T | undefined;
  set: (value: T | undefined) => void;
  /** Settles when the stored value has been read. */
  ready: Promise<void>;
}

export interface DirectoryCaches {
  vcs: Cache<Rec>;
  project: Cache<Rec>;
  icon: Cache<string>;
}

export function memoryCache<T>(): Cache<T> {
  let value: T | undefined;
  return { value: () => value, set: (v) => (value = v), ready: Promise.resolve() };
}

function openCache<T>(storage: StorageSource, label: string, at: () => PersistTarget): Cache<T> {
  try {
    const target = at();
    // Opening the store here lets a store that cannot be had fall back at once.
    storage.storage(target.storage);
    const [store, setStore, ready] = persisted(target, createStore<{ value?: T }>({}), storage);
    return { value: () => store.value, set: (v) => setStore("value", () => v), ready };
  } catch (error) {
    console.warn(`Falling back to memory ${label} cache`, error);
    return memoryCache<T>();
  }
}

export const openProjectListCache = (storage: StorageSource): Cache<ProjectRecord[]> =>
  openCache(storage, "globalSync.project", () => Persist.global("globalSync.project", ["globalSync.project.v1"]));

export function openDirectoryCaches(storage: StorageSource, directory: string): DirectoryCaches {
  const open = <T>(name: string) =>
    openCache<T>(storage, name, () => Persist.workspace(directory, name, [`${base64Encode(directory)}/${name}.v1`]));
  return { vcs: open<Rec>("vcs"), project: open<Rec>("project"), icon: open<string>("icon") };
}

/** Fills a new directory store with what the caches already hold. */
export function seedFromCaches(store: DirectoryStore, caches: DirectoryCaches): DirectoryStore {
  store.vcs = caches.vcs.value();
  store.projectMeta = caches.project.value();
  store.icon = caches.icon.value();
  return store;
}

/**
 * Applies what the caches read later to the store, unless the store has
 * newer values by then or is no longer the directory's (`current`).
 */
export function restoreWhenRead(caches: DirectoryCaches, [store, setStore]: DirectoryPair, current: () => boolean) {
  const startMeta = store.projectMeta;
  const startIcon = store.icon;
  void caches.vcs.ready.then(() => {
    const cached = caches.vcs.value();
    if (current() && cached?.branch && !store.vcs?.branch) setStore("vcs", cached);
  });
  void caches.project.ready.then(() => {
    const cached = caches.project.value();
    if (current() && cached && store.projectMeta === startMeta) setStore("projectMeta", cached);
  });
  void caches.icon.ready.then(() => {
    const cached = caches.icon.value();
    if (current() && cached && store.icon === startIcon) setStore("icon", cached);
  });
}
