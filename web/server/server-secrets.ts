// Saved servers' passwords: kept in the desktop's secret storage by server
// key, never in the store file; read once the store has loaded, joined to
// the entries in memory, and moved out of an older file that still held them.
import { batch, createEffect, createSignal, on, type Accessor } from "solid-js";
import { createStore, type SetStoreFunction } from "solid-js/store";
import type { SecretStorage } from "../shell/host";
import { DEFAULT_STORE, GLOBAL_STORE } from "../shell/persist/names";
import type { Platform } from "../shell/platform";
import { ServerIdentity, type ServerKey } from "./entry";
import { LEGACY_KEYS, STORE_KEY, withoutPassword, type StoredServers } from "./server-store";

export const SECRETS_WAIT_MS = 3000;
/** How long a keyring answer still counts as coming: the bus gives up on a call after as long. */
export const KEYRING_ANSWER_LIMIT_MS = 25_000;

export type SecretWrite = SecretStorage | "failed" | undefined;

export interface ServerSecretsDeps {
  platform: Platform;
  stored: StoredServers;
  setStored: SetStoreFunction<StoredServers>;
  storedReady: Accessor<boolean>;
}

export function createServerSecrets({ platform, stored, setStored, storedReady }: ServerSecretsDeps) {
  // Passwords of saved entries, joined to them in the server list; memory only.
  const [passwords, setPasswords] = createStore<Record<ServerKey, string | undefined>>({});
  const [ready, setReady] = createSignal(false);
  // Saved entries whose keyring answer came (or that were given a password
  // since): until then nothing sends their credentials or asks for them.
  const [answered, setAnswered] = createStore<Record<ServerKey, true | undefined>>({});
  const [gaveUp, setGaveUp] = createSignal(false);
  const writes = new Map<ServerKey, Promise<SecretWrite>>();
  // The keyring calls of one entry, each started after the one before ended:
  // the host runs calls in parallel, and a delete must not overtake a write.
  const keyring = new Map<ServerKey, Promise<unknown>>();
  function inOrder<T>(key: ServerKey, call: () => Promise<T>): Promise<T> {
    const next = (keyring.get(key) ?? Promise.resolve()).then(call, call);
    const settled = next.then(
      () => undefined,
      () => undefined,
    );
    keyring.set(key, settled);
    void settled.then(() => keyring.get(key) === settled && keyring.delete(key));
    return next;
  }

  function markPassword(key: ServerKey, has: boolean): void {
    const list = stored.withPassword ?? [];
    if (has === list.includes(key)) return;
    setStored("withPassword", has ? [...list, key] : list.filter((k) => k !== key));
  }

  function writeSecret(key: ServerKey, password: string | undefined): Promise<SecretWrite> {
    const write = password
      ? inOrder(key, () => platform.setSecret(key, password)).catch((err: unknown) => {
          console.warn("Failed to keep a server password in the secret storage", err);
          return "failed" as const;
        })
      : inOrder(key, () => platform.deleteSecret(key)).then(
          () => undefined,
          () => undefined,
        );
    writes.set(key, write);
    return write;
  }

  // After the store has loaded: passwords still in it (an older file) move to
  // the secret storage; the others are read from there.
  createEffect(
    on(storedReady, async (loaded) => {
      if (!loaded) return;
      const found = stored.list.filter((e) => e.http.password);
      // A secret service that never answers must not keep the page blank:
      // after a while the list is ready and late passwords still join it.
      const waited = setTimeout(() => setReady(true), SECRETS_WAIT_MS);
      const givenUp = setTimeout(() => setGaveUp(true), KEYRING_ANSWER_LIMIT_MS);
      await Promise.all(
        stored.list.map(async (entry) => {
          const key = ServerIdentity.key(entry);
          if (entry.http.password) {
            markPassword(key, true);
            setPasswords(key, entry.http.password);
            await writeSecret(key, entry.http.password);
            return;
          }
          const secret = await inOrder(key, () => platform.getSecret(key)).catch(() => null);
          batch(() => {
            if (secret) setPasswords(key, secret);
            setAnswered(key, true);
          });
        }),
      );
      clearTimeout(waited);
      clearTimeout(givenUp);
      setReady(true);
      if (found.length) await purgeStoredPasswords();
    }),
  );

  // Two saves of each store that may have held a password, so that neither
  // the file nor its last-good copy (the content before the last save) keeps
  // it; then the same entries in the stores' backups, which were taken before
  // the images left the stores and so may still hold the password.
  async function purgeStoredPasswords(): Promise<void> {
    setStored("list", (list) => list.map(withoutPassword));
    const global = platform.storage(GLOBAL_STORE);
    const legacy = platform.storage(DEFAULT_STORE);
    try {
      for (let round = 0; round < 2; round++) {
        global.setItem(STORE_KEY, JSON.stringify(stored));
        for (const key of LEGACY_KEYS) legacy.removeItem(key);
        await Promise.all([global.flush(), legacy.flush()]);
      }
      await platform.rewriteStoreBackup(GLOBAL_STORE, STORE_KEY, JSON.stringify(stored));
      for (const key of LEGACY_KEYS) await platform.rewriteStoreBackup(DEFAULT_STORE, key, null);
    } catch (err) {
      console.warn("Failed to save the server list without its passwords", err);
    }
  }

  return {
    /** The password at hand for `key`, if any. */
    password: (key: ServerKey) => passwords[key],
    /** Whether the keyring's answers are in (or have been waited for long enough). */
    ready,
    /** Whether the keyring's answer for `key` is still coming. */
    pending(key: ServerKey): boolean {
      if (gaveUp() || answered[key] || passwords[key]) return false;
      return stored.list.some((e) => ServerIdentity.key(e) === key && !e.http.password);
    },
    /** Gives `key` its password (or none), kept in memory and written to the secret storage. */
    set(key: ServerKey, password: string | undefined): Promise<SecretWrite> {
      batch(() => {
        setPasswords(key, password);
        markPassword(key, !!password);
        setAnswered(key, true);
      });
      return writeSecret(key, password);
    },
    /** Forgets `key`'s password here and in the secret storage. */
    forget(key: ServerKey): Promise<SecretWrite> {
      batch(() => {
        setPasswords(key, undefined);
        markPassword(key, false);
      });
      return writeSecret(key, undefined);
    },
    /** The last password write for `key`. */
    written: (key: ServerKey) => writes.get(key) ?? Promise.resolve(undefined),
    /** Whether `key` was saved with a password. */
    saved: (key: ServerKey) => (stored.withPassword ?? []).includes(key),
  };
}

export type ServerSecrets = ReturnType<typeof createServerSecrets>;
