// The server dialog's moving parts that need no markup: the default server,
// and the live preview of an address being typed.
import { createEffect, createSignal, on, onCleanup, type Accessor } from "solid-js";
import { showToast } from "../kit/toast";
import type { Platform } from "../shell/platform";
import type { HealthCheck } from "./dialog-health";
import { normalizeServerUrl, type ServerKey } from "./entry";
import type { HealthRecord } from "./health";

/** An address worth checking while it is typed. */
export function looksComplete(text: string): boolean {
  const url = normalizeServerUrl(text);
  if (!url) return false;
  const host = url.replace(/^https?:\/\//, "").split("/")[0] ?? "";
  return (
    host.length > 0 &&
    (host.includes("localhost") || host.startsWith("127.0.0.1") || host.includes(".") || host.includes(":"))
  );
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
  const url = looksComplete(text) ? normalizeServerUrl(text) : undefined;
  if (!url) return undefined;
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
export function useServerPreview(input: PreviewInput, check: HealthCheck): void {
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
