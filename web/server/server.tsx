// The `Server` context: the servers the interface can use, the active one,
// its health, and each server's open projects. Saved passwords never enter
// the store file: they live in the desktop's secret storage by server key.
import { batch, createEffect, createMemo, createSignal, on, onCleanup } from "solid-js";
import { createStore, produce } from "solid-js/store";
import { createSimpleContext } from "../kit/context";
import type { ServerConnection } from "../sdk/client";
import type { SecretStorage } from "../shell/host";
import { Persist, persisted, soundGroups } from "../shell/persist/persist";
import { DEFAULT_STORE, GLOBAL_STORE } from "../shell/persist/names";
import type { Platform } from "../shell/platform";
import { usePlatform } from "../shell/platform-context";
import {
  isLocalHost,
  normalizeServerUrl,
  projectsKey,
  readStoredEntry,
  serverName,
  ServerIdentity,
  type ServerEntry,
  type ServerKey,
} from "./entry";
import { useCheckServerHealth, type HealthRecord } from "./health";

export const HEALTH_POLL_MS = 10000;
export const SECRETS_WAIT_MS = 3000;
/** How long a keyring answer still counts as coming: the bus gives up on a call after as long. */
export const KEYRING_ANSWER_LIMIT_MS = 25_000;
const STORE_KEY = "server";
const LEGACY_KEYS = ["server.v3"];

export interface ProjectRecord {
  worktree: string;
  expanded: boolean;
}

export interface StoredServers {
  list: ServerEntry[];
  projects: Record<string, ProjectRecord[]>;
  lastProject: Record<string, string>;
  /** Keys of saved entries that have a password (kept in the secret storage, never here). */
  withPassword?: ServerKey[];
}

const defaultServers = (): StoredServers => ({ list: [], projects: {}, lastProject: {}, withPassword: [] });

/** Turns any older stored form into the current one (entries may still carry a password). */
export function migrateServers(stored: unknown): unknown {
  return soundGroups(defaultServers(), migrateOlderServers(stored));
}

function migrateOlderServers(value: unknown): unknown {
  if (typeof value !== "object" || value === null) return value;
  const record = value as Record<string, unknown>;
  if (!Array.isArray(record.list)) return value;
  return { ...record, list: record.list.map(readStoredEntry).filter((e): e is ServerEntry => e !== undefined) };
}

/** Merges by key: first position, last value. */
export function mergeServers(entries: ServerEntry[]): ServerEntry[] {
  const order: ServerKey[] = [];
  const byKey = new Map<ServerKey, ServerEntry>();
  for (const entry of entries) {
    const key = ServerIdentity.key(entry);
    if (!byKey.has(key)) order.push(key);
    byKey.set(key, entry);
  }
  return order.map((key) => byKey.get(key)!);
}

/** The credentials a connection sends, as one comparable text. */
export const credentialsOf = (http: Pick<ServerConnection, "username" | "password">) =>
  JSON.stringify([http.username ?? "", http.password ?? ""]);

/** Why a saved server's password has to be asked for. */
export type PasswordReason = "refused" | "missing";

function withoutPassword(entry: ServerEntry): ServerEntry {
  const { password: _password, ...http } = entry.http;
  return { ...entry, http: http as ServerConnection };
}

export interface ServerProps {
  servers: ServerEntry[];
  defaultServer: ServerKey;
}

function createServerState(props: ServerProps) {
  const platform: Platform = usePlatform();
  const checkHealth = useCheckServerHealth();
  const [stored, setStored, , storedReady] = persisted(
    { ...Persist.global(STORE_KEY, LEGACY_KEYS), migrate: migrateServers },
    createStore<StoredServers>(defaultServers()),
    platform,
  );
  // Passwords of saved entries, joined to them in `list`; memory only.
  const [passwords, setPasswords] = createStore<Record<ServerKey, string>>({});
  const [secretsReady, setSecretsReady] = createSignal(false);
  // Saved entries whose keyring answer came (or that were given a password
  // since): until then nothing sends their credentials or asks for them.
  const [secretAnswered, setSecretAnswered] = createStore<Record<ServerKey, true | undefined>>({});
  const [keyringGaveUp, setKeyringGaveUp] = createSignal(false);
  const writes = new Map<ServerKey, Promise<SecretStorage | "failed" | undefined>>();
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
  const [active, setActiveKey] = createSignal<ServerKey>(props.defaultServer);
  // The current server's last health answer; whether it wanted credentials
  // is kept too, so that the rail and the dialog call it the same.
  const [health, setHealth] = createSignal<HealthRecord | undefined>(undefined);
  const healthy = () => health()?.healthy;
  // Per server, the credentials it answered 401 to; the mark holds only while
  // the server still has those credentials.
  const [refused, setRefused] = createStore<Record<ServerKey, string | undefined>>({});

  function markPassword(key: ServerKey, has: boolean): void {
    const list = stored.withPassword ?? [];
    if (has === list.includes(key)) return;
    setStored("withPassword", has ? [...list, key] : list.filter((k) => k !== key));
  }

  function writeSecret(key: ServerKey, password: string | undefined): Promise<SecretStorage | "failed" | undefined> {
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
    on(storedReady, async (ready) => {
      if (!ready) return;
      const found = stored.list.filter((e) => e.http.password);
      // A secret service that never answers must not keep the page blank:
      // after a while the list is ready and late passwords still join it.
      const waited = setTimeout(() => setSecretsReady(true), SECRETS_WAIT_MS);
      const givenUp = setTimeout(() => setKeyringGaveUp(true), KEYRING_ANSWER_LIMIT_MS);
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
            setSecretAnswered(key, true);
          });
        }),
      );
      clearTimeout(waited);
      clearTimeout(givenUp);
      setSecretsReady(true);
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

  const list = createMemo(() =>
    mergeServers([
      ...props.servers,
      ...stored.list.map((entry): ServerEntry => {
        const password = passwords[ServerIdentity.key(entry)];
        return password ? { ...entry, http: { ...entry.http, password } } : withoutPassword(entry);
      }),
    ]),
  );
  const current = createMemo(() => list().find((e) => ServerIdentity.key(e) === active()) ?? list()[0]);
  function secretPending(key: ServerKey): boolean {
    if (keyringGaveUp() || secretAnswered[key] || passwords[key]) return false;
    return stored.list.some((e) => ServerIdentity.key(e) === key && !e.http.password);
  }
  const projectKey = createMemo(() => projectsKey(active()));

  // Health of the current server: now, then every 10 s; a tick is skipped
  // while a check runs, and a result after the server changed is dropped.
  const connection = createMemo(
    () => {
      const entry = current();
      if (!entry) return undefined;
      const key = ServerIdentity.key(entry);
      // A check before the keyring's answer would send no password and be refused.
      return secretPending(key) ? undefined : { key, ...entry.http };
    },
    undefined,
    { equals: (a, b) => JSON.stringify(a) === JSON.stringify(b) },
  );
  createEffect(
    on(connection, (http) => {
      setHealth(undefined);
      if (!http) return;
      let stopped = false;
      let running = false;
      const tick = () => {
        if (running) return;
        running = true;
        void checkHealth(http).then((result) => {
          running = false;
          if (stopped) return;
          setHealth(result.unauthorized ? { healthy: false, unauthorized: true } : { healthy: result.healthy });
          if (result.unauthorized) setRefused(http.key, credentialsOf(http));
          else if (result.healthy) setRefused(http.key, undefined);
        });
      };
      tick();
      const timer = setInterval(tick, HEALTH_POLL_MS);
      onCleanup(() => {
        stopped = true;
        clearInterval(timer);
      });
    }),
  );

  function add(entry: ServerEntry): ServerEntry | undefined {
    const url = normalizeServerUrl(entry.http.url);
    if (!url) return undefined;
    const normal = { ...entry, http: { ...entry.http, url } } as ServerEntry;
    const key = ServerIdentity.key(normal);
    batch(() => {
      setStored(
        "list",
        produce((saved) => {
          const at = saved.findIndex((e) => e.http.url === url);
          if (at >= 0) saved[at] = withoutPassword(normal);
          else saved.push(withoutPassword(normal));
        }),
      );
      setPasswords(key, normal.http.password || undefined!);
      markPassword(key, !!normal.http.password);
      setRefused(key, undefined);
      setSecretAnswered(key, true);
      setActiveKey(key);
    });
    void writeSecret(key, normal.http.password || undefined);
    return normal;
  }

  function remove(url: string): void {
    const remaining = stored.list.filter((e) => e.http.url !== url);
    batch(() => {
      setStored("list", remaining);
      setPasswords(url, undefined!);
      markPassword(url, false);
      setRefused(url, undefined);
      // Fall back to a server that still exists, never to the removed one.
      if (active() === url) {
        const fallback = props.defaultServer !== url ? props.defaultServer : ServerIdentity.key(props.servers[0]!);
        setActiveKey(remaining[0]?.http.url ?? fallback);
      }
    });
    void writeSecret(url, undefined);
  }

  function updateProjects(fn: (projects: ProjectRecord[]) => ProjectRecord[]): void {
    const key = projectKey();
    if (!key) return;
    setStored("projects", key, (projects) => fn(projects ?? []));
  }

  const projects = {
    list: (): ProjectRecord[] => stored.projects[projectKey()] ?? [],
    open(worktree: string): void {
      updateProjects((projects) =>
        projects.some((p) => p.worktree === worktree) ? projects : [{ worktree, expanded: true }, ...projects],
      );
    },
    close(worktree: string): void {
      updateProjects((projects) => projects.filter((p) => p.worktree !== worktree));
    },
    expand(worktree: string): void {
      updateProjects((projects) => projects.map((p) => (p.worktree === worktree ? { ...p, expanded: true } : p)));
    },
    collapse(worktree: string): void {
      updateProjects((projects) => projects.map((p) => (p.worktree === worktree ? { ...p, expanded: false } : p)));
    },
    move(worktree: string, index: number): void {
      updateProjects((projects) => {
        const from = projects.findIndex((p) => p.worktree === worktree);
        if (from < 0 || from === index) return projects;
        const next = [...projects];
        const [item] = next.splice(from, 1);
        next.splice(index, 0, item!);
        return next;
      });
    },
    last: (): string | undefined => stored.lastProject[projectKey()],
    touch(worktree: string): void {
      const key = projectKey();
      if (key) setStored("lastProject", key, worktree);
    },
  };

  const entryOf = (key: ServerKey) => list().find((e) => ServerIdentity.key(e) === key);

  // Why a saved server needs its password asked for: its credentials were
  // refused as they are now, or the password is not at hand (no secret
  // service, a session-only copy gone with the last run) and no keyring
  // answer is still coming.
  function passwordReason(key: ServerKey): PasswordReason | undefined {
    const entry = entryOf(key);
    if (entry?.type !== "http") return undefined;
    // A password that is not at hand is what is wrong, even when the server refused going without it.
    const missing =
      secretsReady() && !secretPending(key) && (stored.withPassword ?? []).includes(key) && !entry.http.password;
    if (missing) return "missing";
    return refused[key] !== undefined && refused[key] === credentialsOf(entry.http) ? "refused" : undefined;
  }
  const needsPassword = (key: ServerKey) => passwordReason(key) !== undefined;

  return {
    list,
    key: active,
    needsPassword,
    passwordReason,
    /** Whether the keyring's answer for `key` is still coming. */
    secretPending,
    /** The active server, when it needs its password asked for. */
    passwordWanted: createMemo(() => (needsPassword(active()) ? active() : undefined)),
    /** Records a 401 to `http`; it counts only when those are the credentials the server has now. */
    refusedCredentials(key: ServerKey, http: Pick<ServerConnection, "username" | "password">): void {
      const entry = entryOf(key);
      if (entry?.type === "http" && credentialsOf(entry.http) === credentialsOf(http))
        setRefused(key, credentialsOf(http));
    },
    current,
    name: () => serverName(current()),
    ready: () => storedReady() && secretsReady() && !!active(),
    healthy,
    /** The current server's health: healthy, or not, or reachable but wanting its password. */
    health,
    isLocal: () => {
      const entry = current();
      if (!entry) return false;
      return (
        (entry.type === "sidecar" && entry.variant === "base") ||
        (entry.type === "http" && isLocalHost(entry.http.url) === "local")
      );
    },
    setActive(key: ServerKey): void {
      if (key !== active()) setActiveKey(key);
    },
    add,
    remove,
    /** The last password write for `key`: "keyring", "session" (memory only), "failed", or nothing for a deletion. */
    passwordStored: (key: ServerKey) => writes.get(key) ?? Promise.resolve(undefined),
    projects,
  };
}

export type ServerContextValue = ReturnType<typeof createServerState>;

export const { provider: ServerProvider, use: useServer } = createSimpleContext<ServerContextValue, ServerProps>({
  name: "Server",
  init: createServerState,
});
