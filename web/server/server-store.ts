// The saved server list as the store file keeps it: entries without their
// passwords, each server's open projects and last project, and which saved
// entries have a password in the secret storage.
import type { ServerConnection } from "../sdk/client";
import { soundGroups } from "../shell/persist/persist";
import { readStoredEntry, type ServerEntry, type ServerKey } from "./entry";

export const STORE_KEY = "server";
export const LEGACY_KEYS = ["server.v3"];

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

export const defaultServers = (): StoredServers => ({ list: [], projects: {}, lastProject: {}, withPassword: [] });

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

export function withoutPassword(entry: ServerEntry): ServerEntry {
  const { password: _password, ...http } = entry.http;
  return { ...entry, http: http as ServerConnection };
}
