// Server entries: the kinds the interface can talk to, their keys and the
// small text helpers around server addresses.
import type { ServerConnection } from "../sdk/client";

export type ServerEntry =
  | { type: "sidecar"; variant: "base"; http: ServerConnection; displayName?: string }
  | { type: "sidecar"; variant: "wsl"; distro: string; http: ServerConnection; displayName?: string }
  | { type: "http"; http: ServerConnection; displayName?: string }
  | { type: "ssh"; host: string; http: ServerConnection; displayName?: string };

export type ServerKey = string;

export const Key = {
  make: (text: string): ServerKey => text,
};

export const ServerIdentity = {
  key(entry: ServerEntry): ServerKey {
    switch (entry.type) {
      case "sidecar":
        return entry.variant === "wsl" ? `wsl:${entry.distro}` : "sidecar";
      case "ssh":
        return `ssh:${entry.host}`;
      default:
        return entry.http.url;
    }
  },
};

export function normalizeServerUrl(text: string): string | undefined {
  const trimmed = text.trim();
  if (!trimmed) return undefined;
  const withScheme = trimmed.startsWith("http://") || trimmed.startsWith("https://") ? trimmed : `http://${trimmed}`;
  return withScheme.replace(/\/+$/, "");
}

export function serverName(entry: ServerEntry | undefined, ignoreDisplayName = false): string {
  if (!entry) return "";
  if (entry.displayName && !ignoreDisplayName) return entry.displayName;
  return entry.http.url.replace(/^https?:\/\//, "").replace(/\/+$/, "");
}

const LOOPBACK_HOSTS = new Set(["localhost", "127.0.0.1", "[::1]"]);

/** "local" for a loopback address. The parsed host name is compared, so an IPv6 literal counts too. */
export function isLocalHost(url: string): "local" | undefined {
  let host: string;
  try {
    host = new URL(url).hostname;
  } catch {
    host = url.split(":")[0] ?? "";
  }
  return LOOPBACK_HOSTS.has(host) ? "local" : undefined;
}

export function projectsKey(key: ServerKey): string {
  if (!key) return "";
  if (key === "sidecar") return "local";
  return isLocalHost(key) ?? key;
}

/** Reads one saved entry of any older form: a bare URL, or a connection record without `type`. */
export function readStoredEntry(value: unknown): ServerEntry | undefined {
  if (typeof value === "string") return value ? { type: "http", http: { url: value } } : undefined;
  if (typeof value !== "object" || value === null) return undefined;
  const record = value as Record<string, unknown>;
  if (typeof record.type === "string") {
    const http = record.http as ServerConnection | undefined;
    return http && typeof http.url === "string" ? (record as unknown as ServerEntry) : undefined;
  }
  if (typeof record.url === "string") return { type: "http", http: record as unknown as ServerConnection };
  return undefined;
}
