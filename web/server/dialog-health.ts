// The server dialog's health: every listed server is checked when the list
// changes and every `DIALOG_HEALTH_MS`, and the list shows in health order.
import { createEffect, createMemo, createSignal, on, onCleanup, type Accessor } from "solid-js";
import type { ServerConnection } from "../sdk/client";
import { serverName, ServerIdentity, type ServerEntry, type ServerKey } from "./entry";
import type { HealthRecord } from "./health";

export const DIALOG_HEALTH_MS = 10000;

export type HealthCheck = (http: ServerConnection) => Promise<HealthRecord>;

const rank = (health: HealthRecord | undefined) => (health === undefined ? 1 : health.healthy ? 0 : 2);

/** The current server first, then healthy, unknown and unhealthy; ties keep their order. */
export function orderByHealth(
  items: ServerEntry[],
  current: ServerKey | undefined,
  health: Record<ServerKey, HealthRecord>,
): ServerEntry[] {
  return items
    .map((entry, index) => ({ entry, index, key: ServerIdentity.key(entry) }))
    .sort((a, b) => {
      if (a.key === current) return -1;
      if (b.key === current) return 1;
      return rank(health[a.key]) - rank(health[b.key]) || a.index - b.index;
    })
    .map((x) => x.entry);
}

/** Checks every item in parallel when they change and every 10 s; the map is replaced once all answered. */
export function createHealthMap(
  items: Accessor<ServerEntry[]>,
  check: HealthCheck,
): Accessor<Record<ServerKey, HealthRecord>> {
  const [health, setHealth] = createSignal<Record<ServerKey, HealthRecord>>({});
  createEffect(
    on(items, (list) => {
      let generation = 0;
      const refresh = () => {
        const mine = ++generation;
        void Promise.all(list.map(async (e) => [ServerIdentity.key(e), await check(e.http)] as const)).then((pairs) => {
          if (mine === generation) setHealth(Object.fromEntries(pairs));
        });
      };
      refresh();
      const timer = setInterval(refresh, DIALOG_HEALTH_MS);
      onCleanup(() => {
        generation = -1;
        clearInterval(timer);
      });
    }),
  );
  return health;
}

/** A row of the server list; it carries the texts the list's filter matches. */
export interface ServerListRow {
  entry: ServerEntry;
  url: string;
  name: string;
}

/**
 * The servers to list with their health: the current one and the rest (checked
 * again only when an entry really changed), and the rows in health order.
 */
export function createListedHealth(
  servers: { current: Accessor<ServerEntry | undefined>; list: Accessor<ServerEntry[]> },
  check: HealthCheck,
) {
  const items = createMemo(
    () => {
      const current = servers.current();
      const rest = servers.list().filter((e) => !current || ServerIdentity.key(e) !== ServerIdentity.key(current));
      return current ? [current, ...rest] : rest;
    },
    [],
    { equals: (a, b) => a.length === b.length && a.every((e, i) => JSON.stringify(e) === JSON.stringify(b[i])) },
  );
  const health = createHealthMap(items, check);
  const currentKey = () => {
    const c = servers.current();
    return c ? ServerIdentity.key(c) : undefined;
  };
  const rows = createMemo<ServerListRow[]>(() =>
    orderByHealth(items(), currentKey(), health()).map((entry) => ({
      entry,
      url: entry.http.url,
      name: serverName(entry),
    })),
  );
  return { health, currentKey, rows };
}
