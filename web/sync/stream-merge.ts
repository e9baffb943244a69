// A page of a session's messages merged with what the event stream changed
// while the page was on the way. Pure: it reads the store's current state
// and returns the page to write.
import { MessageOrder } from "./order";
import type { MessageInfo, MessagePart } from "./types";

export interface Page {
  messages: MessageInfo[];
  parts: Map<string, MessagePart[]>;
  cursor?: string;
}

/** What events changed in a session while one of its pages was on the way. */
export interface Touched {
  messages: Set<string>;
  parts: Map<string, Set<string>>;
}

/** The store's state of the session when the page arrives. */
export interface Current {
  messages: readonly MessageInfo[];
  parts: (messageID: string) => readonly MessagePart[] | undefined;
  /** The part with the deltas held for it applied. */
  withHeld: (part: MessagePart) => MessagePart;
}

export const sortParts = (parts: MessagePart[]) => parts.filter((p) => p?.id).sort(MessageOrder.part);

/**
 * What the events changed while a page was on the way keeps the stream's
 * state: a touched message or part is taken from the store (or left out
 * when the stream removed it), a touched message the page lacks stays;
 * the page fills in the rest, and deltas held for its parts are applied.
 * With `prepend` the store's messages stay beside the (older) page.
 */
export function mergeStream(current: Current, page: Page, touched: Touched, opts: { prepend: boolean }): Page {
  const stored = new Map(current.messages.map((m) => [m.id, m]));
  const out = new Map<string, MessageInfo>();
  if (opts.prepend) for (const m of current.messages) out.set(m.id, m);
  for (const m of page.messages) {
    const kept = touched.messages.has(m.id) ? stored.get(m.id) : m;
    if (kept) out.set(m.id, kept);
  }
  for (const id of touched.messages) {
    const m = stored.get(id);
    if (m) out.set(id, m);
  }
  const messages = [...out.values()].sort(MessageOrder.compare);
  const parts = new Map<string, MessagePart[]>();
  for (const [messageID, list] of page.parts) {
    if (!out.has(messageID)) continue;
    const streamed = touched.parts.get(messageID);
    const taken = list.filter((p) => !streamed?.has(p.id)).map((p) => current.withHeld(p));
    if (streamed) for (const p of current.parts(messageID) ?? []) if (streamed.has(p.id)) taken.push(p);
    parts.set(messageID, sortParts(taken));
  }
  return { messages, parts, cursor: page.cursor };
}
