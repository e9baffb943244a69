// Session caches of a directory store: held text deltas, the size estimate,
// dropping a session's cached data and choosing which sessions to evict.
import { $RAW, produce, unwrap, type SetStoreFunction } from "solid-js/store";
import type { DirectoryStore } from "./types";

export const SESSIONS_PER_DIRECTORY = 40;
export const BYTES_PER_DIRECTORY = 64 * 1024 * 1024;
/**
 * Bytes the web view's engine holds per byte that estimateSize counts (2 a
 * character, no object overhead), so that a session's size, and with it the
 * bound above, is in real memory. Measured once by
 * bench/sync_memory_bench.mjs: the web process's private memory grew by
 * 1.73-1.83 times the unscaled estimate for 40 sessions x 500 messages
 * (their cache index included) in the real window.
 */
export const MEMORY_PER_ESTIMATED_BYTE = 1.8;
/** An estimate scaled to the memory it stands for. */
const inMemory = (estimate: number) => Math.round(estimate * MEMORY_PER_ESTIMATED_BYTE);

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

  /** The sessions named by held deltas. */
  sessions(): Set<string> {
    const out = new Set<string>();
    for (const message of this.byMessage.values()) if (message.sessionID) out.add(message.sessionID);
    return out;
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

/** The store's own object behind its proxy: reading it tracks nothing and costs no proxy. */
export function rawOf(store: DirectoryStore): DirectoryStore {
  return ((store as unknown as Record<symbol, DirectoryStore>)[$RAW] ?? store) as DirectoryStore;
}

const HELD = new WeakMap<object, HeldDeltas>();

/** The held deltas of one directory store. */
export function heldDeltasOf(store: DirectoryStore): HeldDeltas {
  const key = rawOf(store);
  let held = HELD.get(key);
  if (!held) HELD.set(key, (held = new HeldDeltas()));
  return held;
}

/** What a write did to a session's messages or parts, for those who follow it while a page is on the way. */
export type CacheChange =
  | { kind: "message" | "message.removed"; sessionID: string; messageID: string }
  | { kind: "part" | "part.removed"; sessionID: string; messageID: string; partID: string };

// Sequence of data versions; a version is never handed out twice, so a forgotten
// session's estimate can never look current again.
let versionSeq = 0;

/**
 * Which session owns each message the store holds or has held deltas for, a
 * version per session that every write bumps, the sessions seen archived,
 * and the followers of writes. Trims and drops read this instead of walking
 * part lists.
 */
export class CacheIndex {
  private owners = new Map<string, string>();
  private bySession = new Map<string, Set<string>>();
  private versions = new Map<string, number>();
  private messageVersions = new Map<string, number>();
  private followers = new Set<(change: CacheChange) => void>();
  /** Sessions known to be archived, so the total counts each archive once. */
  readonly archived = new Set<string>();

  note(sessionID: string, messageID: string): void {
    const old = this.owners.get(messageID);
    if (old === sessionID) return;
    if (old !== undefined) this.bySession.get(old)?.delete(messageID);
    this.owners.set(messageID, sessionID);
    let set = this.bySession.get(sessionID);
    if (!set) this.bySession.set(sessionID, (set = new Set()));
    set.add(messageID);
  }

  forgetMessage(messageID: string): void {
    this.messageVersions.delete(messageID);
    const owner = this.owners.get(messageID);
    if (owner === undefined) return;
    this.owners.delete(messageID);
    const set = this.bySession.get(owner);
    set?.delete(messageID);
    if (set?.size === 0) this.bySession.delete(owner);
  }

  ownerOf(messageID: string): string | undefined {
    return this.owners.get(messageID);
  }

  messagesOf(sessionID: string): ReadonlySet<string> {
    return this.bySession.get(sessionID) ?? EMPTY;
  }

  sessions(): Iterable<string> {
    return this.bySession.keys();
  }

  forgetSession(sessionID: string): void {
    for (const id of this.bySession.get(sessionID) ?? []) {
      this.owners.delete(id);
      this.messageVersions.delete(id);
    }
    this.bySession.delete(sessionID);
    this.versions.delete(sessionID);
  }

  bump(sessionID: string): void {
    this.versions.set(sessionID, ++versionSeq);
  }

  /** Marks a message's part list as written (and so its session). */
  touchMessage(sessionID: string, messageID: string): void {
    this.note(sessionID, messageID);
    this.messageVersions.set(messageID, ++versionSeq);
    this.bump(sessionID);
  }

  /** The version of a message's part list; 0 when no write was seen. */
  messageVersion(messageID: string): number {
    return this.messageVersions.get(messageID) ?? 0;
  }

  /** The session's data version; 0 when no write was seen (its data was set some other way). */
  version(sessionID: string): number {
    return this.versions.get(sessionID) ?? 0;
  }

  follow(follower: (change: CacheChange) => void): () => void {
    this.followers.add(follower);
    return () => this.followers.delete(follower);
  }

  changed(change: CacheChange): void {
    if (change.kind === "message.removed") this.bump(change.sessionID);
    else this.touchMessage(change.sessionID, change.messageID);
    for (const follower of this.followers) follower(change);
  }

  clear(): void {
    this.owners.clear();
    this.bySession.clear();
    this.versions.clear();
    this.messageVersions.clear();
    this.archived.clear();
  }
}

const EMPTY: ReadonlySet<string> = new Set();
const INDEX = new WeakMap<object, CacheIndex>();

/** The cache index of one directory store. */
export function cacheIndexOf(store: DirectoryStore): CacheIndex {
  const key = rawOf(store);
  let index = INDEX.get(key);
  if (!index) INDEX.set(key, (index = new CacheIndex()));
  return index;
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
      for (const [key, item] of Object.entries(value)) total += key.length * 2 + estimateSize(item, seen);
      return total;
    }
    default:
      return 0;
  }
}

const SESSION_MAPS = ["message", "todo", "session_diff", "session_status", "permission", "question"] as const;

/** Estimated bytes of memory that one session's cached data holds. */
export function sessionSize(live: DirectoryStore, sessionID: string, seen: WeakSet<object> = new WeakSet()): number {
  // The raw objects: walking them through the store's proxies would track every read.
  const store = live === rawOf(live) ? unwrap(live) : rawOf(live);
  let total = 0;
  for (const map of SESSION_MAPS) total += estimateSize(store[map][sessionID], seen);
  const messages = new Set<string>(cacheIndexOf(live).messagesOf(sessionID));
  for (const message of store.message[sessionID] ?? []) messages.add(message.id);
  for (const id of messages) total += estimateSize(store.part[id], seen);
  return inMemory(total);
}

/** Every session id with cached data in the store: the six session maps, the index and the held deltas. */
export function listSessionCacheIDs(store: DirectoryStore): Set<string> {
  const raw = rawOf(store);
  const ids = new Set<string>();
  for (const map of SESSION_MAPS) for (const id of Object.keys(raw[map])) ids.add(id);
  for (const id of cacheIndexOf(store).sessions()) ids.add(id);
  for (const id of heldDeltasOf(store).sessions()) ids.add(id);
  return ids;
}

/** Whether the store holds data of the session in one of its maps (parts of its listed messages included). */
export function hasSessionCache(store: DirectoryStore, sessionID: string): boolean {
  const raw = rawOf(store);
  return (
    SESSION_MAPS.some((map) => raw[map][sessionID] !== undefined) || cacheIndexOf(store).messagesOf(sessionID).size > 0
  );
}

export function dropSessionCaches(
  store: DirectoryStore,
  setStore: SetStoreFunction<DirectoryStore>,
  sessionIDs: Iterable<string>,
): void {
  const ids = new Set([...sessionIDs].filter(Boolean));
  if (ids.size === 0) return;
  const raw = rawOf(store);
  const index = cacheIndexOf(store);
  // The session's messages by the index and by its list: never a walk over every part list.
  const messages = new Set<string>();
  for (const id of ids) {
    for (const m of index.messagesOf(id)) messages.add(m);
    for (const m of raw.message[id] ?? []) if (m?.id) messages.add(m.id);
  }
  heldDeltasOf(store).dropSessions(ids, messages);
  setStore(
    produce((s) => {
      for (const messageID of messages) if (messageID in raw.part) delete s.part[messageID];
      for (const id of ids) for (const map of SESSION_MAPS) if (id in raw[map]) delete s[map][id];
    }),
  );
  for (const id of ids) index.forgetSession(id);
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
 * A session's size estimate (in memory) and the data version it was taken
 * at, with its part lists' own (unscaled, as estimateSize counts them).
 */
export interface Measured {
  size: number;
  version: number;
  parts?: Map<string, { size: number; version: number }>;
}

/**
 * The session's estimate, taken again when its data changed since it was
 * measured; of its part lists only those written since are walked again.
 */
export function measuredSize(store: DirectoryStore, sessionID: string, sizes: Map<string, Measured>): number {
  const index = cacheIndexOf(store);
  const version = index.version(sessionID);
  const known = sizes.get(sessionID);
  // Version 0: the data was set without a write the index saw, so no estimate can be trusted.
  if (known && version !== 0 && known.version === version) return known.size;
  const raw = rawOf(store);
  const seen = new WeakSet<object>();
  let size = 0;
  for (const map of SESSION_MAPS) size += estimateSize(raw[map][sessionID], seen);
  const messages = new Set<string>(index.messagesOf(sessionID));
  for (const message of raw.message[sessionID] ?? []) messages.add(message.id);
  const parts = new Map<string, { size: number; version: number }>();
  for (const id of messages) {
    const at = index.messageVersion(id);
    const old = known?.parts?.get(id);
    const one = old && at !== 0 && old.version === at ? old.size : estimateSize(raw.part[id], seen);
    parts.set(id, { size: one, version: at });
    size += one;
  }
  size = inMemory(size);
  sizes.set(sessionID, { size, version, parts });
  return size;
}

/**
 * Least recently touched sessions to evict until the seen ones fit in `limit` bytes.
 * `sizes` keeps each session's estimate between calls; a session is walked
 * again when it is `keep` (its page just arrived) or its data changed since.
 */
export function pickSessionByteEvictions(
  store: DirectoryStore,
  seen: Set<string>,
  keep: string | undefined,
  preserve: ReadonlySet<string> | undefined,
  limit: number,
  sizes: Map<string, Measured> = new Map(),
): string[] {
  if (keep !== undefined) sizes.delete(keep);
  let total = 0;
  for (const id of seen) total += measuredSize(store, id, sizes);
  const picked: string[] = [];
  for (const id of seen) {
    if (total <= limit) break;
    if (id === keep || preserve?.has(id)) continue;
    picked.push(id);
    total -= sizes.get(id)?.size ?? 0;
  }
  for (const id of picked) {
    seen.delete(id);
    sizes.delete(id);
  }
  return picked;
}
