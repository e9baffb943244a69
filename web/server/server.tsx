// The `Server` context: the servers the interface can use, the active one,
// its health, and each server's open projects. Saved passwords never enter
// the store file: they live in the desktop's secret storage by server key
// (server-secrets.ts); the stored record is server-store.ts, the health
// checks health-poll.ts, the projects server-projects.ts.
import { batch, createMemo, createSignal } from "solid-js";
import { createStore, produce } from "solid-js/store";
import { createSimpleContext } from "../kit/context";
import type { ServerConnection } from "../sdk/client";
import { Persist, persisted } from "../shell/persist/persist";
import type { Platform } from "../shell/platform";
import { usePlatform } from "../shell/platform-context";
import {
  isLocalHost,
  normalizeServerUrl,
  projectsKey,
  serverName,
  ServerIdentity,
  type ServerEntry,
  type ServerKey,
} from "./entry";
import { useCheckServerHealth } from "./health";
import { createHealthPoll } from "./health-poll";
import { createServerProjects } from "./server-projects";
import { createServerSecrets } from "./server-secrets";
import {
  defaultServers,
  LEGACY_KEYS,
  migrateServers,
  STORE_KEY,
  withoutPassword,
  type StoredServers,
} from "./server-store";

export { HEALTH_POLL_MS } from "./health-poll";
export { KEYRING_ANSWER_LIMIT_MS, SECRETS_WAIT_MS } from "./server-secrets";
export { migrateServers, type ProjectRecord, type StoredServers } from "./server-store";

/** Merges by key: first position, last value. */
export function mergeServers(entries: ServerEntry[]): ServerEntry[] {
  const order: ServerKey[] = [];
  const byKey = new Map<ServerKey, ServerEntry>();
  for (const entry of entries) {
    const key = ServerIdentity.key(entry);
    if (!byKey.has(key)) order.push(key);
    byKey.set(key, entry);
  }
  return order.flatMap((key) => byKey.get(key) ?? []);
}

/** The credentials a connection sends, as one comparable text. */
export const credentialsOf = (http: Pick<ServerConnection, "username" | "password">) =>
  JSON.stringify([http.username ?? "", http.password ?? ""]);

/** Why a saved server's password has to be asked for. */
export type PasswordReason = "refused" | "missing";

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
  const secrets = createServerSecrets({ platform, stored, setStored, storedReady });
  const [active, setActiveKey] = createSignal<ServerKey>(props.defaultServer);
  // Per server, the credentials it answered 401 to; the mark holds only while
  // the server still has those credentials.
  const [refused, setRefused] = createStore<Record<ServerKey, string | undefined>>({});

  const list = createMemo(() =>
    mergeServers([
      ...props.servers,
      ...stored.list.map((entry): ServerEntry => {
        const password = secrets.password(ServerIdentity.key(entry));
        return password ? { ...entry, http: { ...entry.http, password } } : withoutPassword(entry);
      }),
    ]),
  );
  const current = createMemo(() => list().find((e) => ServerIdentity.key(e) === active()) ?? list()[0]);
  const projects = createServerProjects(
    stored,
    setStored,
    createMemo(() => projectsKey(active())),
  );

  const health = createHealthPoll({
    server: createMemo(
      () => {
        const entry = current();
        if (!entry) return undefined;
        const key = ServerIdentity.key(entry);
        // A check before the keyring's answer would send no password and be refused.
        return secrets.pending(key) ? undefined : { key, ...entry.http };
      },
      undefined,
      { equals: (a, b) => JSON.stringify(a) === JSON.stringify(b) },
    ),
    check: checkHealth,
    answered: (http, result) => {
      if (result.unauthorized) setRefused(http.key, credentialsOf(http));
      else if (result.healthy) setRefused(http.key, undefined);
    },
  });
  const healthy = () => health()?.healthy;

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
      void secrets.set(key, normal.http.password || undefined);
      setRefused(key, undefined);
      setActiveKey(key);
    });
    return normal;
  }

  function remove(url: string): void {
    const remaining = stored.list.filter((e) => e.http.url !== url);
    batch(() => {
      setStored("list", remaining);
      void secrets.forget(url);
      setRefused(url, undefined);
      // Fall back to a server that still exists, never to the removed one.
      if (active() === url) {
        const builtIn = props.servers[0];
        const fallback = props.defaultServer !== url || !builtIn ? props.defaultServer : ServerIdentity.key(builtIn);
        setActiveKey(remaining[0]?.http.url ?? fallback);
      }
    });
  }

  const entryOf = (key: ServerKey) => list().find((e) => ServerIdentity.key(e) === key);

  // Why a saved server needs its password asked for: its credentials were
  // refused as they are now, or the password is not at hand (no secret
  // service, a session-only copy gone with the last run) and no keyring
  // answer is still coming.
  function passwordReason(key: ServerKey): PasswordReason | undefined {
    const entry = entryOf(key);
    if (entry?.type !== "http") return undefined;
    // A password that is not at hand is what is wrong, even when the server refused going without it.
    const missing = secrets.ready() && !secrets.pending(key) && secrets.saved(key) && !entry.http.password;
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
    secretPending: secrets.pending,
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
    ready: () => storedReady() && secrets.ready() && !!active(),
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
    passwordStored: secrets.written,
    projects,
  };
}

export type ServerContextValue = ReturnType<typeof createServerState>;

export const { provider: ServerProvider, use: useServer } = createSimpleContext<ServerContextValue, ServerProps>({
  name: "Server",
  init: createServerState,
});
