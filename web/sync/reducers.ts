// How each event of a directory changes its store.
import { produce, reconcile, type SetStoreFunction } from "solid-js/store";
import { cacheIndexOf, dropSessionCaches, heldDeltasOf, listSessionCacheIDs, rawOf } from "./cache";
import { byId, MessageOrder, SortedSearch, upsertOrdered } from "./order";
import { trimSessions } from "./trim";
import type { DirectoryStore, EventPayload, Keyed, MessageInfo, MessagePart, Rec, SessionInfo } from "./types";

export interface ReducerHooks {
  /** Drops the sessions' caches and their global todo entries. */
  dropSessions(ids: string[]): void;
  setGlobalTodo(sessionID: string, todos: unknown[]): void;
  reloadLsp(): void;
  /** Keeps a changed vcs value in the directory's persisted cache. */
  persistVcs(vcs: Rec): void;
  /** Bootstraps the directory again. */
  refresh(): void;
  /** Whether a live view keeps the session: a trim then takes it off the list only. */
  isKept?: (sessionID: string) => boolean;
  now?: () => number;
}

type Pair = [DirectoryStore, SetStoreFunction<DirectoryStore>];

/** Replaces the session list with its trim and drops the caches of sessions left out. */
export function setTrimmedSessions(
  [store, set]: Pair,
  list: SessionInfo[],
  hooks: Pick<ReducerHooks, "dropSessions" | "now" | "isKept">,
): void {
  const raw = rawOf(store);
  const trimmed = trimSessions(list, raw.limit, raw.permission, hooks.now?.());
  set("session", reconcile(trimmed, { key: "id" }));
  const kept = new Set(trimmed.map((s) => s.id));
  const gone = [...listSessionCacheIDs(store)].filter((id) => !kept.has(id) && !hooks.isKept?.(id));
  if (gone.length) hooks.dropSessions(gone);
}

/** Takes a session off the list with its caches; the total falls for a root that was counted (not archived). */
function removeSession([store, set]: Pair, info: SessionInfo, hooks: ReducerHooks, archiving: boolean): void {
  const at = SortedSearch.search(rawOf(store).session, info.id, byId);
  if (at.found) set("session", (list) => list.filter((s) => s.id !== info.id));
  hooks.dropSessions([info.id]);
  const archived = cacheIndexOf(store).archived;
  const counted = !archived.has(info.id) && (archiving || !info.time?.archived);
  if (archiving) archived.add(info.id);
  else archived.delete(info.id);
  if (counted && !info.parentID) set("sessionTotal", (n) => Math.max(0, n - 1));
}

function upsertSession(pair: Pair, info: SessionInfo, hooks: ReducerHooks): boolean {
  const list = [...rawOf(pair[0]).session];
  const at = SortedSearch.search(list, info.id, byId);
  if (at.found) list[at.index] = info;
  else list.splice(at.index, 0, info);
  setTrimmedSessions(pair, list, hooks);
  return at.found;
}

function upsertKeyed(set: SetStoreFunction<DirectoryStore>, map: "permission" | "question", item: Keyed): void {
  if (!item?.id || !item.sessionID) return;
  set(
    produce((s) => {
      const list = (s[map][item.sessionID] ??= []);
      SortedSearch.insert(list, item, byId);
    }),
  );
}

function removeKeyed(set: SetStoreFunction<DirectoryStore>, map: "permission" | "question", p: Rec): void {
  const sessionID = p.sessionID as string | undefined;
  const requestID = p.requestID as string | undefined;
  set(
    produce((s) => {
      const lists = sessionID ? [s[map][sessionID]] : Object.values(s[map]);
      for (const list of lists) {
        const at = list?.findIndex((item) => item.id === requestID) ?? -1;
        if (list && at >= 0) list.splice(at, 1);
      }
    }),
  );
}

/**
 * Appends the part's held deltas that its text does not have yet. The text
 * was taken after some first run of them (none, some or all, in order): the
 * longest such run it ends with is taken as had, and only the rest is added.
 */
export function withHeldDeltas(store: DirectoryStore, part: MessagePart): MessagePart {
  const held = heldDeltasOf(store).take(part.messageID, part.id);
  if (!held) return part;
  let out = part;
  for (const [field, deltas] of held) {
    const value = out[field];
    if (typeof value !== "string") continue;
    let had = deltas.length;
    while (had > 0 && !value.endsWith(deltas.slice(0, had).join(""))) had--;
    const rest = deltas.slice(had).join("");
    if (rest) out = { ...out, [field]: value + rest };
  }
  return out;
}

export function applyDirectoryEvent(pair: Pair, payload: EventPayload, hooks: ReducerHooks): void {
  const [store, set] = pair;
  const p = payload.properties ?? {};
  const index = cacheIndexOf(store);
  switch (payload.type) {
    case "server.instance.disposed":
      heldDeltasOf(store).clear();
      hooks.refresh();
      return;
    case "session.created": {
      const info = p.info as SessionInfo | undefined;
      if (!info?.id) return;
      if (info.time?.archived) {
        // Created archived: never listed, never counted.
        index.archived.add(info.id);
        return;
      }
      const existed = upsertSession(pair, info, hooks);
      if (!existed && !info.parentID) set("sessionTotal", (n) => n + 1);
      return;
    }
    case "session.updated": {
      const info = p.info as SessionInfo | undefined;
      if (!info?.id) return;
      if (info.time?.archived) {
        removeSession(pair, info, hooks, true);
        return;
      }
      upsertSession(pair, info, hooks);
      // Taken out of the archive: counted again.
      if (index.archived.delete(info.id) && !info.parentID) set("sessionTotal", (n) => n + 1);
      return;
    }
    case "session.deleted": {
      const info = p.info as SessionInfo | undefined;
      if (info?.id) removeSession(pair, info, hooks, false);
      return;
    }
    case "session.diff":
      if (!p.sessionID) return;
      set("session_diff", p.sessionID, reconcile(p.diff ?? [], { key: "file" }));
      index.bump(p.sessionID);
      return;
    case "todo.updated":
      if (!p.sessionID) return;
      set("todo", p.sessionID, reconcile(p.todos ?? [], { key: "id" }));
      index.bump(p.sessionID);
      hooks.setGlobalTodo(p.sessionID, p.todos ?? []);
      return;
    case "session.status":
      if (!p.sessionID) return;
      set("session_status", p.sessionID, reconcile(p.status));
      index.bump(p.sessionID);
      return;
    case "message.updated": {
      const info = p.info as MessageInfo | undefined;
      if (!info?.id || !info.sessionID) return;
      set(
        produce((s) => {
          upsertOrdered((s.message[info.sessionID] ??= []), info, MessageOrder.place);
        }),
      );
      index.note(info.sessionID, info.id);
      index.changed({ kind: "message", sessionID: info.sessionID, messageID: info.id });
      return;
    }
    case "message.removed": {
      const messageID = p.messageID as string;
      if (!messageID) return;
      const sessionID = (p.sessionID as string | undefined) ?? index.ownerOf(messageID);
      heldDeltasOf(store).dropMessage(messageID);
      set(
        produce((s) => {
          const list = sessionID ? s.message[sessionID] : undefined;
          const at = list ? MessageOrder.index(list, messageID) : -1;
          if (list && at >= 0) list.splice(at, 1);
          delete s.part[messageID];
        }),
      );
      index.forgetMessage(messageID);
      if (sessionID) index.changed({ kind: "message.removed", sessionID, messageID });
      return;
    }
    case "message.part.updated": {
      const given = p.part as MessagePart | undefined;
      if (!given?.id || !given.messageID) return;
      const part = withHeldDeltas(store, given);
      set(
        produce((s) => {
          upsertOrdered((s.part[part.messageID] ??= []), part, MessageOrder.piece);
        }),
      );
      const sessionID = part.sessionID ?? index.ownerOf(part.messageID);
      if (sessionID) {
        index.note(sessionID, part.messageID);
        index.changed({ kind: "part", sessionID, messageID: part.messageID, partID: part.id });
      }
      return;
    }
    case "message.part.removed": {
      const { messageID, partID } = p as { messageID: string; partID: string };
      if (!messageID || !partID) return;
      heldDeltasOf(store).dropPart(messageID, partID);
      set(
        produce((s) => {
          const list = s.part[messageID];
          if (!list) return;
          const at = MessageOrder.index(list, partID);
          if (at >= 0) list.splice(at, 1);
          if (list.length === 0) delete s.part[messageID];
        }),
      );
      const sessionID = (p.sessionID as string | undefined) ?? index.ownerOf(messageID);
      if (sessionID) index.changed({ kind: "part.removed", sessionID, messageID, partID });
      return;
    }
    case "message.part.delta": {
      const { messageID, partID, field, delta } = p as Record<string, string>;
      if (!messageID || !partID || !field || typeof delta !== "string") return;
      const sessionID = (p.sessionID as string | undefined) ?? index.ownerOf(messageID);
      const list = rawOf(store).part[messageID];
      const at = list ? MessageOrder.index(list, partID) : -1;
      if (at < 0) {
        heldDeltasOf(store).hold(messageID, partID, field, delta, sessionID);
        // Held deltas are session data too: a trim or drop of the session discards them.
        if (sessionID) index.note(sessionID, messageID);
        return;
      }
      set("part", messageID, at, field as keyof MessagePart, (old: unknown) =>
        typeof old === "string" ? old + delta : delta,
      );
      if (sessionID) index.changed({ kind: "part", sessionID, messageID, partID });
      return;
    }
    case "vcs.branch.updated": {
      if (p.branch === store.vcs?.branch) return;
      const vcs = { ...(store.vcs ?? {}), branch: p.branch };
      set("vcs", vcs);
      hooks.persistVcs(vcs);
      return;
    }
    case "permission.asked":
      upsertKeyed(set, "permission", p as Keyed);
      if (p.sessionID) index.bump(p.sessionID);
      return;
    case "permission.replied":
      removeKeyed(set, "permission", p);
      return;
    case "question.asked":
      upsertKeyed(set, "question", p as Keyed);
      if (p.sessionID) index.bump(p.sessionID);
      return;
    case "question.replied":
    case "question.rejected":
      removeKeyed(set, "question", p);
      return;
    case "lsp.updated":
      hooks.reloadLsp();
      return;
  }
}

/** Drops caches the way every reducer and eviction does: the store's, then the global todo entries. */
export function dropSessions(pair: Pair, ids: string[], deleteGlobalTodo: (id: string) => void): void {
  dropSessionCaches(pair[0], pair[1], ids);
  for (const id of ids) deleteGlobalTodo(id);
}
