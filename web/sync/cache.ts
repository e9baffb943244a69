// Session caches of a directory store: held text deltas, the size estimate,
// dropping a session's cached data and choosing which sessions to evict.
import { produce, unwrap, type SetStoreFunction } from "solid-js/store";
import type { DirectoryStore } from "./types";

export const SESSIONS_PER_DIRECTORY = 40;
export const BYTES_PER_DIRECTORY = 64 * 1024 * 1024;

/** Text deltas of parts that are not in the store yet, in arrival order. */
export class HeldDeltas {
  private byMessage = new Map<string, { sessionID?: string; parts: Map<string, Map<string, string[]>> }>();

  hold(messageID: string, partID: string, field: string, delta: string, sessionID?: string): void {
    let message = this.byMessage.get(messageID);
    if (!message) this.byMessage.set(messageID, (message = { sessionID, parts: new Map() }));
    message.sessionID ??= sessionID;
    let fields = message.parts.get(partID);
    if (!fields) message.parts.set(partID, (fields = new Map()));
    const list = fields.get(field);
    if (list) list.push(delta);
    else fields.set(field, [delta]);
  }

  /** The part's held deltas by field, forgotten as they are taken. */
  take(messageID: string, partID: string): Map<string, string[]> | undefined {
    const message = this.byMessage.get(messageID);
    const fields = message?.parts.get(partID);
    if (!message || !fields) return undefined;
    message.parts.delete(partID);
    if (message.parts.size === 0) this.byMessage.delete(messageID);
    return fields;
  }

  dropPart(messageID: string, partID: string): void {
    this.take(messageID, partID);
  }

  dropMessage(messageID: string): void {
    this.byMessage.delete(messageID);
  }

  /** Drops the deltas that name one of `sessions`, and those of `messages`. */
  dropSessions(sessions: ReadonlySet<string>, messages: Iterable<string> = []): void {
    for (const id of messages) this.byMessage.delete(id);
    for (const [id, message] of this.byMessage)
      if (message.sessionID && sessions.has(message.sessionID)) this.byMessage.delete(id);
  }

  clear(): void {
    this.byMessage.clear();
  }

  get size(): number {
    return this.byMessage.size;
  }
}

const HELD = new WeakMap<object, HeldDeltas>();

/** The held deltas of one directory store. */
export function heldDeltasOf(store: DirectoryStore): HeldDeltas {
  let held = HELD.get(store);
  if (!held) HELD.set(store, (held = new HeldDeltas()));
  return held;
}

/** Estimated bytes of a value; each record or list is counted once however often it is reached. */
export function estimateSize(value: unknown, seen: WeakSet<object> = new WeakSet()): number {
  switch (typeof value) {
    case "string":
      return value.length * 2;
    case "number":
      return 8;
    case "boolean":
      return 4;
    case "object": {
      if (value === null || seen.has(value)) return 0;
      seen.add(value);
      let total = 0;
      if (Array.isArray(value)) {
        for (const item of value) total += estimateSize(item, seen);
        return total;
      }
      for (const key of Object.keys(value)) total += key.length * 2 + estimateSize((value as any)[key], seen);
      return total;
    }
    default:
      return 0;
  }
}

const SESSION_MAPS = ["message", "todo", "session_diff", "session_status", "permission", "question"] as const;

/** Estimated bytes of one session's cached data. */
export function sessionSize(live: DirectoryStore, sessionID: string, seen: WeakSet<object> = new WeakSet()): number {
  // The raw objects: walking them through the store's proxies would track every read.
  const store = unwrap(live);
  let total = 0;
  for (const map of SESSION_MAPS) total += estimateSize(store[map][sessionID], seen);
  for (const message of store.message[sessionID] ?? []) total += estimateSize(store.part[message.id], seen);
  return total;
}

/** Every session id with cached data in the store. */
export function listSessionCacheIDs(store: DirectoryStore): Set<string> {
  const ids = new Set<string>();
  for (const map of SESSION_MAPS) for (const id of Object.keys(store[map])) ids.add(id);
  for (const parts of Object.values(store.part)) {
    const owner = parts?.find((p) => p.sessionID)?.sessionID;
    if (owner) ids.add(owner);
  }
  return ids;
}

export function dropSessionCaches(
  store: DirectoryStore,
  setStore: SetStoreFunction<DirectoryStore>,
  sessionIDs: Iterable<string>,
): void {
  const ids = new Set([...sessionIDs].filter(Boolean));
  if (ids.size === 0) return;
  const messages = new Set<string>();
  for (const id of ids) for (const m of store.message[id] ?? []) messages.add(m.id);
  heldDeltasOf(store).dropSessions(ids, messages);
  setStore(
    produce((s) => {
      for (const [messageID, parts] of Object.entries(s.part))
        if (messages.has(messageID) || parts?.some((p) => p.sessionID && ids.has(p.sessionID)))
          delete s.part[messageID];
      for (const id of ids) for (const map of SESSION_MAPS) delete s[map][id];
    }),
  );
}

function touchSeen(seen: Set<string>, keep: string | undefined): void {
  if (keep === undefined) return;
  seen.delete(keep);
  seen.add(keep);
}

/** Least recently touched sessions to evict so that at most `limit` stay seen. */
export function pickSessionCacheEvictions(
  seen: Set<string>,
  keep: string | undefined,
  preserve: ReadonlySet<string> | undefined,
  limit: number,
): string[] {
  touchSeen(seen, keep);
  const picked: string[] = [];
  for (const id of seen) {
    if (seen.size - picked.length <= limit) break;
    if (id === keep || preserve?.has(id)) continue;
    picked.push(id);
  }
  for (const id of picked) seen.delete(id);
  return picked;
}

/**
 * Least recently touched sessions to evict until the seen ones fit in `limit` bytes.
 * `sizes` keeps each session's estimate between calls, so only `keep` (whose
 * page just arrived) and sessions not yet estimated are walked; whoever drops a
 * session's cache drops its entry too.
 */
export function pickSessionByteEvictions(
  store: DirectoryStore,
  seen: Set<string>,
  keep: string | undefined,
  preserve: ReadonlySet<string> | undefined,
  limit: number,
  sizes: Map<string, number> = new Map(),
): string[] {
  if (keep !== undefined) sizes.delete(keep);
  let total = 0;
  for (const id of seen) {
    let size = sizes.get(id);
    if (size === undefined) sizes.set(id, (size = sessionSize(store, id)));
    total += size;
  }
  const picked: string[] = [];
  for (const id of seen) {
    if (total <= limit) break;
    if (id === keep || preserve?.has(id)) continue;
    picked.push(id);
    total -= sizes.get(id) ?? 0;
  }
  for (const id of picked) {
    seen.delete(id);
    sizes.delete(id);
  }
  return picked;
}
