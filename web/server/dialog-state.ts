// The server dialog's moving parts that need no markup: health ordering, the
// default server, and the live preview of an address being typed.
import { createEffect, createSignal, on, onCleanup, type Accessor } from "solid-js";
import { showToast } from "../kit";
import type { ServerConnection } from "../sdk/client";
import type { Platform } from "../shell/platform";
import { normalizeServerUrl, ServerIdentity, type ServerEntry, type ServerKey } from "./entry";
import type { HealthRecord } from "./health";

export const DIALOG_HEALTH_MS = 10000;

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

/** An address worth checking while it is typed. */
export function looksComplete(text: string): boolean {
  const url = normalizeServerUrl(text);
  if (!url) return false;
  const host = url.replace(/^https?:\/\//, "").split("/")[0]!;
  return (
    host.length > 0 &&
    (host.includes("localhost") || host.startsWith("127.0.0.1") || host.includes(".") || host.includes(":"))
  );
}

type Check = (http: ServerConnection) => Promise<HealthRecord>;

/** Checks every item in parallel when they change and every 10 s; the map is replaced once all answered. */
export function createHealthMap(
  items: Accessor<ServerEntry[]>,
  check: Check,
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

export interface DefaultServer {
  value: Accessor<ServerKey | null>;
  canSet: boolean;
  setDefault(key: ServerKey | null): Promise<void>;
}

function failed(title: string, error: unknown): void {
  showToast({ variant: "error", title, description: error instanceof Error ? error.message : String(error) });
}

export function useDefaultServer(platform: Partial<Platform>, requestFailed: string): DefaultServer {
  const [value, setValue] = createSignal<ServerKey | null>(null);
  const canSet = typeof platform.getDefaultServer === "function" && typeof platform.setDefaultServer === "function";
  platform.getDefaultServer?.().then(
    (key) => setValue(key ?? null),
    (error) => failed(requestFailed, error),
  );
  return {
    value,
    canSet,
    async setDefault(key) {
      try {
        await platform.setDefaultServer?.(key);
        setValue(key);
      } catch (error) {
        failed(requestFailed, error);
      }
    },
  };
}

export const PREVIEW_PAUSE_MS = 400;

/** The address as a URL worth a request: it parses and names a host. */
export function previewUrl(text: string): string | undefined {
  if (!looksComplete(text)) return undefined;
  const url = normalizeServerUrl(text)!;
  try {
    return new URL(url).hostname ? url : undefined;
  } catch {
    return undefined;
  }
}

export interface PreviewInput {
  url: () => string;
  busy: () => boolean;
  setStatus: (status: HealthRecord | undefined) => void;
}

/**
 * Clears the status on each change of the address and, after a 400 ms pause,
 * checks it without credentials: a half-typed address is someone else's
 * host, so the form's user name and password go only with the submit.
 */
export function useServerPreview(input: PreviewInput, check: Check): void {
  let latest = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(timer));
  createEffect(
    on(input.url, (text) => {
      if (input.busy()) return;
      const mine = ++latest;
      clearTimeout(timer);
      input.setStatus(undefined);
      const url = previewUrl(text);
      if (!url) return;
      timer = setTimeout(() => {
        void check({ url }).then((status) => {
          if (mine === latest && !input.busy()) input.setStatus(status);
        });
      }, PREVIEW_PAUSE_MS);
    }),
  );
}
