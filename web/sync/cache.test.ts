import { createStore } from "solid-js/store";
import { afterEach, describe, expect, it } from "vitest";
import {
  cacheIndexOf,
  dropSessionCaches,
  estimateSize,
  heldDeltasOf,
  listSessionCacheIDs,
  pickSessionByteEvictions,
  pickSessionCacheEvictions,
  sessionSize,
  type Measured,
} from "./cache";
import {
  clearSessionPrefetch,
  getSessionPrefetch,
  clearSessionPrefetchDirectory,
  isSessionPrefetchCurrent,
  prefetchCounts,
  resetSessionPrefetch,
  runSessionPrefetch,
  setSessionPrefetch,
  shouldSkipSessionPrefetch,
} from "./prefetch";
import { applyDirectoryEvent } from "./reducers";
import { emptyDirectoryStore, type DirectoryStore } from "./types";

function storeWith(sessions: Record<string, { text: string }>): DirectoryStore {
  const data = emptyDirectoryStore();
  for (const [id, { text }] of Object.entries(sessions)) {
    data.message[id] = [{ id: `msg_${id}`, sessionID: id }];
    data.part[`msg_${id}`] = [{ id: `prt_${id}`, messageID: `msg_${id}`, sessionID: id, text }];
  }
  return data;
}

// Sessions "a", "b", "c" of one size each, seen in that order.
function threeSessions() {
  const data = storeWith({ a: { text: "x".repeat(500) }, b: { text: "x".repeat(500) }, c: { text: "x".repeat(500) } });
  return { data, one: sessionSize(data, "a"), seen: new Set(["a", "b", "c"]) };
}

describe("size estimate", () => {
  it("counts texts, numbers, booleans and member names by the byte rules", () => {
    expect(estimateSize("abc")).toBe(6);
    expect(estimateSize({ a: 1, bb: true, c: null, d: undefined })).toBe(2 + 8 + 4 + 4 + 2 + 2);
    expect(estimateSize([1, "xy"])).toBe(8 + 4);
  });

  it("counts an object reached twice once", () => {
    const shared = { text: "x".repeat(1000) };
    const data = storeWith({});
    data.message.s1 = [{ id: "m1", sessionID: "s1" }];
    data.part.m1 = [
      { id: "p1", messageID: "m1", ref: shared },
      { id: "p2", messageID: "m1", ref: shared },
    ];
    const once = estimateSize({ ref: shared });
    const size = sessionSize(data, "s1");
    expect(size).toBeLessThan(2 * once);
    expect(size).toBeGreaterThan(once);
  });
});

describe("session evictions", () => {
  it("evicts the least recently touched beyond the count, sparing keep and preserve", () => {
    const seen = new Set(["a", "b", "c", "d", "e"]);
    expect(pickSessionCacheEvictions(seen, "a", new Set(["b"]), 3)).toEqual(["c", "d"]);
    expect([...seen]).toEqual(["b", "e", "a"]);
    // A 41st session of 40 evicts exactly one.
    const forty = new Set(Array.from({ length: 40 }, (_, i) => `s${i}`));
    expect(pickSessionCacheEvictions(forty, "s40", undefined, 40)).toEqual(["s0"]);
    expect(forty.has("s40")).toBe(true);
  });

  it("evicts by estimated bytes from the least recent until the rest fit", () => {
    const { data, one, seen } = threeSessions();
    expect(pickSessionByteEvictions(data, seen, "a", undefined, one * 2)).toEqual(["b"]);
    expect(pickSessionByteEvictions(data, seen, "a", undefined, one * 2)).toEqual([]);
    expect(pickSessionByteEvictions(data, new Set(["a", "b", "c"]), "c", new Set(["a", "b"]), 0)).toEqual([]);
  });

  it("keeps estimates between picks, taking again the one whose page arrived and any evicted one", () => {
    const { data, one, seen } = threeSessions();
    const sizes = new Map<string, Measured>();
    expect(pickSessionByteEvictions(data, seen, "c", undefined, one * 3, sizes)).toEqual([]);
    // A longer page of "a" arrives: it alone is estimated again and pushes the least recent other out.
    data.part.msg_a![0]!.text = "x".repeat(1000);
    expect(pickSessionByteEvictions(data, seen, "a", undefined, one * 3, sizes)).toEqual(["b"]);
    expect(sizes.has("b")).toBe(false);
    // "b" is loaded again, longer than before: its old estimate is not reused.
    data.part.msg_b![0]!.text = "x".repeat(1500);
    seen.add("b");
    expect(pickSessionByteEvictions(data, seen, "b", undefined, one * 4, sizes)).toEqual(["a"]);
    expect([...seen]).toEqual(["c", "b"]);
  });

  describe("estimates follow the stream", () => {
    // Sessions a, b, c of one message each, written the way events write them.
    function streamed() {
      const pair = createStore(emptyDirectoryStore());
      const [store, set] = pair;
      const hooks = {
        dropSessions: (ids: string[]) => dropSessionCaches(store, set, ids),
        setGlobalTodo: () => undefined,
        reloadLsp: () => undefined,
        persistVcs: () => undefined,
        refresh: () => undefined,
      };
      const emit = (type: string, properties: Record<string, unknown>) =>
        applyDirectoryEvent(pair, { type, properties }, hooks);
      for (const id of ["a", "b", "c"]) {
        emit("message.updated", { info: { id: `msg_${id}`, sessionID: id } });
        emit("message.part.updated", {
          part: { id: `prt_${id}`, messageID: `msg_${id}`, sessionID: id, text: "x".repeat(500) },
        });
      }
      return { store, emit, one: sessionSize(store, "a"), sizes: new Map<string, Measured>() };
    }

    it("a seen session that grew through events is measured again and picked", () => {
      const { store, emit, one, sizes } = streamed();
      expect(pickSessionByteEvictions(store, new Set(["a", "b", "c"]), "c", undefined, one * 3.5, sizes)).toEqual([]);
      emit("message.part.delta", {
        sessionID: "a",
        messageID: "msg_a",
        partID: "prt_a",
        field: "text",
        delta: "y".repeat(1000),
      });
      expect(pickSessionByteEvictions(store, new Set(["a", "b", "c"]), "c", undefined, one * 3.5, sizes)).toEqual([
        "a",
      ]);
    });

    it("a session deleted through the stream no longer counts", () => {
      const { store, emit, one, sizes } = streamed();
      expect(pickSessionByteEvictions(store, new Set(["a", "b", "c"]), "c", undefined, one * 3, sizes)).toEqual([]);
      emit("session.deleted", { info: { id: "b" } });
      expect(pickSessionByteEvictions(store, new Set(["a", "b", "c"]), "c", undefined, one * 2.1, sizes)).toEqual([]);
    });
  });

  it("a shared object counts once, so a session sharing its parts is not evicted early", () => {
    const big = { text: "x".repeat(10_000) };
    const data = storeWith({ b: { text: "" } });
    data.message.a = [{ id: "ma", sessionID: "a" }];
    data.part.ma = Array.from({ length: 10 }, (_, i) => ({ id: `p${i}`, messageID: "ma", sessionID: "a", big }));
    const limit = estimateSize(big) * 2;
    expect(pickSessionByteEvictions(data, new Set(["a", "b"]), "b", undefined, limit)).toEqual([]);
  });

  it("drops every cache of a session, its part lists and held deltas, and leaves others", () => {
    const [store, set] = createStore(storeWith({ a: { text: "1" }, b: { text: "2" } }));
    set("todo", "a", [{ id: "t" }]);
    set("session_status", "a", { type: "busy" });
    set("permission", "a", [{ id: "per", sessionID: "a" }]);
    // A part list whose message is not listed still belongs to the session by the index.
    set("part", "msg_orphan", [{ id: "prt_o", messageID: "msg_orphan", sessionID: "a" }]);
    cacheIndexOf(store).note("a", "msg_orphan");
    heldDeltasOf(store).hold("msg_a", "prt_late", "text", "x", "a");
    heldDeltasOf(store).hold("msg_b", "prt_late", "text", "y", "b");
    expect([...listSessionCacheIDs(store)].sort()).toEqual(["a", "b"]);
    dropSessionCaches(store, set, ["a"]);
    expect([...listSessionCacheIDs(store)]).toEqual(["b"]);
    expect(Object.keys(store.part)).toEqual(["msg_b"]);
    expect(heldDeltasOf(store).take("msg_a", "prt_late")).toBeUndefined();
    expect(heldDeltasOf(store).take("msg_b", "prt_late")?.get("text")).toEqual(["y"]);
  });
});

describe("prefetch registry", () => {
  afterEach(() => resetSessionPrefetch());
  const at = 1_000_000;
  const rec = (limit: number, complete: boolean, age: number) => ({ limit, complete, at: at - age });

  it.each([
    // messages in store, record, expected
    { message: true, info: undefined, skip: true },
    { message: true, info: rec(20, true, 60_000), skip: true },
    { message: true, info: rec(40, false, 60_000), skip: true },
    { message: true, info: rec(20, false, 1_000), skip: true },
    { message: true, info: rec(20, false, 15_000), skip: false },
    { message: false, info: undefined, skip: false },
    { message: false, info: rec(20, true, 14_999), skip: true },
    { message: false, info: rec(20, true, 15_000), skip: false },
  ])("skip=$skip for messages=$message, record $info", ({ message, info, skip }) => {
    expect(shouldSkipSessionPrefetch(message, info, 20, at)).toBe(skip);
  });

  it("keeps 120 records, clearing the oldest other than the one just written", () => {
    for (let i = 0; i < 120; i++) setSessionPrefetch("/d", `s${i}`, { limit: 20, complete: false, at: 1000 + i });
    setSessionPrefetch("/d", "late", { limit: 20, complete: false, at: 1 });
    expect(getSessionPrefetch("/d", "late")).toBeDefined();
    expect(getSessionPrefetch("/d", "s0")).toBeUndefined();
    expect(getSessionPrefetch("/d", "s1")).toBeDefined();
  });

  it("shares a running prefetch, and clearing it aborts the task and retires its version", async () => {
    let signal: AbortSignal | undefined;
    let version = -1;
    let finish: () => void = () => undefined;
    const task = (v: number, s: AbortSignal) => {
      version = v;
      signal = s;
      return new Promise<void>((resolve) => (finish = resolve));
    };
    const first = runSessionPrefetch("/d", "s", task);
    expect(runSessionPrefetch("/d", "s", task)).toBe(first);
    await Promise.resolve();
    expect(isSessionPrefetchCurrent("/d", "s", version)).toBe(true);
    clearSessionPrefetch("/d", ["s"]);
    expect(signal?.aborted).toBe(true);
    expect(isSessionPrefetchCurrent("/d", "s", version)).toBe(false);
    finish();
    await first;
  });

  it("forgets the counters of cleared keys, and a key used again never makes an old task current", async () => {
    let old = -1;
    const running = runSessionPrefetch("/d", "s", (v) => ((old = v), new Promise<void>(() => undefined)));
    await Promise.resolve();
    for (let i = 0; i < 50; i++) setSessionPrefetch("/d", `k${i}`, { limit: 20, complete: true });
    clearSessionPrefetchDirectory("/d");
    expect(prefetchCounts()).toEqual({ records: 0, inflight: 0, versions: 0 });
    let fresh = -1;
    await runSessionPrefetch("/d", "s", async (v) => void (fresh = v));
    expect(fresh).not.toBe(old);
    expect(isSessionPrefetchCurrent("/d", "s", old)).toBe(false);
    expect(prefetchCounts().versions).toBe(0);
    void running;
  });
});
