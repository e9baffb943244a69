import { describe, expect, it } from "vitest";
import { createEmitter, type NamedEvent } from "./emitter";
import { EventQueue, type EventPayload } from "./event-queue";

type Ev = [directory: string, type: string, properties: Record<string, any>, label: string];

const status = (dir: string, sessionID: string, label: string): Ev => [
  dir,
  "session.status",
  { sessionID, status: { type: label } },
  label,
];
const lsp = (dir: string, label: string): Ev => [dir, "lsp.updated", { n: label }, label];
const part = (dir: string, messageID: string, id: string, text: string, label: string): Ev => [
  dir,
  "message.part.updated",
  { part: { id, messageID, type: "text", text } },
  label,
];
const delta = (dir: string, messageID: string, partID: string, text: string, label: string): Ev => [
  dir,
  "message.part.delta",
  { messageID, partID, field: "text", delta: text },
  label,
];
const other = (dir: string, type: string, label: string): Ev => [dir, type, { id: "same" }, label];

// Each row: the events queued within one frame, and the labels delivered, in order.
const ROWS: [name: string, events: Ev[], delivered: string[]][] = [
  [
    "two statuses of one session: the second, at the first's place",
    [status("/a", "s1", "busy"), other("/a", "session.updated", "u"), status("/a", "s1", "idle")],
    ["idle", "u"],
  ],
  [
    "statuses of other sessions or directories stay apart",
    [status("/a", "s1", "1"), status("/a", "s2", "2"), status("/b", "s1", "3")],
    ["1", "2", "3"],
  ],
  ["language-server updates collapse per directory", [lsp("/a", "a1"), lsp("/b", "b1"), lsp("/a", "a2")], ["a2", "b1"]],
  [
    "a part updated twice: only the later, at the end",
    [part("/a", "m", "p", "he", "first"), other("/a", "session.updated", "u"), part("/a", "m", "p", "hello", "second")],
    ["u", "second"],
  ],
  [
    "update, delta, update: the delta before the later update is dropped",
    [part("/a", "m", "p", "he", "first"), delta("/a", "m", "p", "llo", "d"), part("/a", "m", "p", "hello", "second")],
    ["second"],
  ],
  [
    "a delta after the update is delivered, even when its text occurs in the part",
    [part("/a", "m", "p", "hello", "full"), delta("/a", "m", "p", "l", "d1"), delta("/a", "m", "p", " the", "d2")],
    ["full", "d1", "d2"],
  ],
  [
    "deltas of another part, message or directory are delivered",
    [
      delta("/a", "m", "q", "x", "other part"),
      delta("/a", "n", "p", "x", "other message"),
      delta("/b", "m", "p", "x", "other dir"),
      part("/a", "m", "p", "x", "full"),
    ],
    ["other part", "other message", "other dir", "full"],
  ],
  [
    "a delta whose field the update lacks is delivered",
    [
      ["/a", "message.part.delta", { messageID: "m", partID: "p", field: "reasoning", delta: "x" }, "d"],
      part("/a", "m", "p", "x", "full"),
    ],
    ["d", "full"],
  ],
  [
    "other types are never collapsed",
    [other("/a", "session.updated", "1"), other("/a", "session.updated", "2"), other("/a", "message.updated", "3")],
    ["1", "2", "3"],
  ],
];

describe("coalescing queue", () => {
  it.each(ROWS)("%s", (_name, events, delivered) => {
    const queue = new EventQueue();
    const labels = new Map<EventPayload, string>();
    for (const [dir, type, properties, label] of events) {
      const payload = { type, properties };
      labels.set(payload, label);
      queue.push(dir, payload);
    }
    const out: string[] = [];
    queue.drain((_dir, payload) => out.push(labels.get(payload)!));
    expect(out).toEqual(delivered);
    expect(queue.size).toBe(0);
  });

  it("forgets the keys of a drained frame", () => {
    const queue = new EventQueue();
    const s1 = (n: number) => ({ type: "session.status", properties: { sessionID: "s1", n } });
    queue.push("/a", s1(1));
    queue.drain(() => {});
    queue.push("/a", { type: "session.updated", properties: {} });
    queue.push("/a", s1(2));
    const out: unknown[] = [];
    queue.drain((_dir, payload) => out.push(payload.type));
    expect(out).toEqual(["session.updated", "session.status"]);
  });
});

describe("emitter", () => {
  it("calls listen listeners first, then the directory's own, each in registration order", () => {
    const emitter = createEmitter<string>();
    const seen: string[] = [];
    emitter.on("/a", (p) => seen.push(`on1 ${p}`));
    emitter.listen((e: NamedEvent<string>) => seen.push(`listen1 ${e.name} ${e.details}`));
    emitter.on("/a", (p) => seen.push(`on2 ${p}`));
    emitter.on("global", (p) => seen.push(`global ${p}`));
    emitter.listen((e) => seen.push(`listen2 ${e.name}`));
    emitter.emit("/a", "x");
    emitter.emit("global", "y");
    expect(seen).toEqual([
      "listen1 /a x",
      "listen2 /a",
      "on1 x",
      "on2 x",
      "listen1 global y",
      "listen2 global",
      "global y",
    ]);
  });

  it("guards each listener: one that throws is reported once, and the frame reaches every other", () => {
    const reported: unknown[] = [];
    const emitter = createEmitter<string>((e) => reported.push(e));
    const seen: string[] = [];
    const picky = (p: string) => {
      if (p === "bad") throw new Error("listener broke");
      seen.push(`picky ${p}`);
    };
    emitter.listen((e) => seen.push(`all ${e.details}`));
    emitter.listen((e) => picky(e.details));
    emitter.on("/a", picky);
    emitter.on("/a", (p) => seen.push(`on ${p}`));
    for (const p of ["A", "bad", "B", "bad"]) emitter.emit("/a", p);
    expect(seen.filter((s) => s.endsWith("B"))).toEqual(["all B", "picky B", "picky B", "on B"]);
    expect(seen.filter((s) => s.startsWith("on "))).toEqual(["on A", "on bad", "on B", "on bad"]);
    // Two listeners threw, each twice: each is reported once.
    expect(reported).toHaveLength(2);
  });

  it("removes a listener once, also while an emit runs, and clear removes all", () => {
    const emitter = createEmitter<number>();
    const seen: string[] = [];
    const b = (n: number) => seen.push(`b${n}`);
    let offB = () => {};
    emitter.on("/a", (n) => {
      seen.push(`a${n}`);
      offB();
    });
    offB = emitter.on("/a", b);
    emitter.on("/a", b);
    emitter.emit("/a", 1);
    emitter.emit("/a", 2);
    offB();
    emitter.emit("/a", 3);
    // The emit that removed the first `b` still reached it; the second registration stays.
    expect(seen).toEqual(["a1", "b1", "b1", "a2", "b2", "a3", "b3"]);
    emitter.clear();
    emitter.emit("/a", 4);
    expect(seen).toHaveLength(7);
  });
});
