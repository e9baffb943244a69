// The events waiting for the next frame. Superseded status, language-server
// and part updates collapse while they wait; deltas that a later full update
// of their part carries are dropped when the frame is delivered.
import type { GlobalEvent } from "../sdk/client";
import { isRecord } from "../shell/guards";

export type EventPayload = GlobalEvent["payload"];

export interface QueueEntry {
  directory: string;
  payload: EventPayload;
  /** Set when a later entry supersedes this one. */
  stale: boolean;
}

/** The key under which a payload collapses with earlier ones, if it does. */
export function coalescingKey(directory: string, payload: EventPayload): string | undefined {
  const p = payload.properties;
  switch (payload.type) {
    case "session.status":
      return `session.status:${directory}:${p?.sessionID}`;
    case "lsp.updated":
      return `lsp.updated:${directory}`;
    case "message.part.updated": {
      const part = isRecord(p?.part) ? p.part : undefined;
      return `message.part.updated:${directory}:${part?.messageID}:${part?.id}`;
    }
    default:
      return undefined;
  }
}

const partKey = (directory: string, messageID: unknown, partID: unknown) => `${directory}\n${messageID}\n${partID}`;

export class EventQueue {
  private entries: QueueEntry[] = [];
  private spare: QueueEntry[] = [];
  private keys = new Map<string, number>();

  get size(): number {
    return this.entries.length;
  }

  /** Queues an event; true when it took a new place at the end of the queue. */
  push(directory: string, payload: EventPayload): boolean {
    const key = coalescingKey(directory, payload);
    const at = key === undefined ? undefined : this.keys.get(key);
    if (at !== undefined && payload.type !== "message.part.updated") {
      this.entries[at] = { directory, payload, stale: false };
      return false;
    }
    const superseded = at === undefined ? undefined : this.entries[at];
    if (superseded) superseded.stale = true;
    if (key !== undefined) this.keys.set(key, this.entries.length);
    this.entries.push({ directory, payload, stale: false });
    return true;
  }

  /** Hands every waiting entry that is still due to `deliver`, in queue order, and empties the queue. */
  drain(deliver: (directory: string, payload: EventPayload) => void): void {
    if (!this.entries.length) return;
    // The two arrays take turns so that a burst allocates no new queue.
    const batch = this.entries;
    this.entries = this.spare;
    this.spare = batch;
    this.keys.clear();
    // Where each part's full update sits in the batch.
    const updates = new Map<string, { index: number; part: Record<string, unknown> }>();
    batch.forEach((entry, index) => {
      if (entry.stale || entry.payload.type !== "message.part.updated") return;
      const part = entry.payload.properties?.part;
      if (isRecord(part)) updates.set(partKey(entry.directory, part.messageID, part.id), { index, part });
    });
    try {
      batch.forEach((entry, index) => {
        if (entry.stale) return;
        if (updates.size && entry.payload.type === "message.part.delta") {
          const p = entry.payload.properties;
          const update = updates.get(partKey(entry.directory, p?.messageID, p?.partID));
          // Only an update queued after the delta already carries its text.
          const field = p?.field;
          if (update && update.index > index && typeof field === "string" && typeof update.part[field] === "string")
            return;
        }
        deliver(entry.directory, entry.payload);
      });
    } finally {
      batch.length = 0;
    }
  }
}
