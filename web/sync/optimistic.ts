// Optimistic messages: shown at once, merged into the pages that arrive
// before the stream confirms them, forgotten once the stream sends or removes them.
import { batch } from "solid-js";
import { produce } from "solid-js/store";
import { cacheIndexOf, type CacheChange } from "./cache";
import { MessageOrder, upsertOrdered } from "./order";
import { cacheKey } from "./prefetch";
import { sortParts, type Page } from "./stream-merge";
import type { SyncState } from "./sync-state";
import type { SyncStores } from "./sync-stores";
import type { MessageInfo, MessagePart } from "./types";

/** The stream confirms an optimistic message by sending it, and takes it away by removing it. */
export function confirmOptimistic(state: SyncState, dir: string, change: CacheChange): void {
  if (change.kind !== "message" && change.kind !== "message.removed") return;
  const key = cacheKey(dir, change.sessionID);
  const entries = state.optimistic.get(key);
  if (!entries?.delete(change.messageID)) return;
  if (!entries.size) state.optimistic.delete(key);
}

/** The page with the session's optimistic messages merged in; confirmed ones are forgotten. */
export function mergeOptimistic(state: SyncState, key: string, page: Page): Page {
  const entries = state.optimistic.get(key);
  if (!entries?.size) return page;
  const messages = [...page.messages];
  const parts = new Map(page.parts);
  for (const [id, entry] of entries) {
    const served = parts.get(id);
    if (MessageOrder.index(messages, id) < 0) {
      // Copies: the store takes what it is given and later answers change it in place.
      messages.splice(MessageOrder.place(messages, entry.message), 0, { ...entry.message });
      parts.set(id, [...entry.parts]);
      continue;
    }
    const ids = new Set((served ?? []).map((p) => p.id));
    if (entry.parts.every((p) => ids.has(p.id))) {
      entries.delete(id);
      continue;
    }
    const mine = new Set(entry.parts.map((p) => p.id));
    parts.set(id, sortParts([...entry.parts, ...(served ?? []).filter((p) => !mine.has(p.id))]));
  }
  if (!entries.size) state.optimistic.delete(key);
  return { ...page, messages, parts };
}

export function createOptimistic(state: SyncState, stores: SyncStores) {
  return {
    add(dir: string, sessionID: string, message: MessageInfo, parts: MessagePart[]): void {
      const key = cacheKey(dir, sessionID);
      let entries = state.optimistic.get(key);
      if (!entries) state.optimistic.set(key, (entries = new Map()));
      const sorted = sortParts([...parts]);
      entries.set(message.id, { message, parts: sorted });
      const [s, set] = stores.pairOf(dir);
      batch(() => {
        set(
          produce((s) => {
            upsertOrdered((s.message[sessionID] ??= []), { ...message }, MessageOrder.place);
          }),
        );
        set("part", message.id, [...sorted]);
      });
      cacheIndexOf(s).touchMessage(sessionID, message.id);
    },
    remove(dir: string, sessionID: string, messageID: string): void {
      state.optimistic.get(cacheKey(dir, sessionID))?.delete(messageID);
      const [s, set] = stores.pairOf(dir);
      set(
        produce((s) => {
          const list = s.message[sessionID];
          const at = list ? MessageOrder.index(list, messageID) : -1;
          if (list && at >= 0) list.splice(at, 1);
          delete s.part[messageID];
        }),
      );
      cacheIndexOf(s).forgetMessage(messageID);
      cacheIndexOf(s).bump(sessionID);
    },
  };
}
