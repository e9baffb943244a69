import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeEventSource, FakeSidecar } from "../sdk/testing/fake-sidecar";
import type { EventPayload } from "./event-queue";
import { startEventStream, type EventStream } from "./event-stream";

let sidecar: FakeSidecar;
let events: FakeEventSource;
let delivered: { directory: string; type: string; n?: number }[];
let batches: number;
let logs: { message: string; details: Record<string, unknown> }[];
let stream: EventStream | undefined;

const ev = (type: string, n?: number, directory?: string) => ({
  ...(directory ? { directory } : {}),
  payload: { type, properties: { n } },
});

beforeEach(() => {
  vi.useFakeTimers();
  sidecar = new FakeSidecar();
  events = new FakeEventSource();
  sidecar.on("global.event", events.handler);
  delivered = [];
  batches = 0;
  logs = [];
});
afterEach(() => {
  stream?.dispose();
  stream = undefined;
  vi.useRealTimers();
});

function start(): EventStream {
  const client = sidecar.client();
  stream = startEventStream({
    subscribe: (options) => client.global.event(undefined, options),
    deliver: (directory: string, payload: EventPayload) =>
      delivered.push({ directory, type: payload.type, n: payload.properties.n as number | undefined }),
    batch: (fn) => {
      batches++;
      return fn();
    },
    url: "http://sidecar.test",
    fetch: "platform",
    log: (message, details) => logs.push({ message, details }),
  });
  return stream;
}

const connected = async () => {
  await vi.advanceTimersByTimeAsync(0);
  return events.open.at(-1)!;
};

describe("event stream loop", () => {
  it("delivers a burst in one batch per frame, routed by directory, at most one flush per 16 ms", async () => {
    start();
    const c = await connected();
    c.send(ev("a", 1, "/p"), ev("b", 2));
    // The first frame goes out at once: no flush happened for 16 ms.
    await vi.advanceTimersByTimeAsync(0);
    expect(delivered).toEqual([
      { directory: "/p", type: "a", n: 1 },
      { directory: "global", type: "b", n: 2 },
    ]);
    expect(batches).toBe(1);
    // Right after a flush the next one waits out the rest of the frame.
    c.send(ev("c", 3));
    await vi.advanceTimersByTimeAsync(10);
    expect(delivered).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(6);
    expect(delivered).toHaveLength(3);
    expect(batches).toBe(2);
  });

  it("replaces a connection that stays silent for 15 s, counting from before the first byte", async () => {
    start();
    const first = await connected();
    await vi.advanceTimersByTimeAsync(14999);
    expect(first.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(first.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(249);
    expect(events.connections).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(events.connections).toHaveLength(2);
    // Each event restarts the wait.
    const second = events.open[0]!;
    await vi.advanceTimersByTimeAsync(10000);
    second.send(ev("x"));
    await vi.advanceTimersByTimeAsync(10000);
    expect(second.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(second.closed).toBe(true);
    expect(logs).toEqual([]);
  });

  it("reconnects 250 ms after the server ends the stream", async () => {
    start();
    (await connected()).end();
    await vi.advanceTimersByTimeAsync(249);
    expect(events.connections).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(events.open).toHaveLength(1);
  });

  it("backs off a stream that ends at once, doubling to 30 s, and resets after one that delivered", async () => {
    start();
    // The time from one stream's end to the next stream's opening.
    const gapAfterEnd = async (c: { end(): void }) => {
      c.end();
      const count = events.connections.length;
      let waited = 0;
      while (events.connections.length === count) {
        await vi.advanceTimersByTimeAsync(50);
        waited += 50;
      }
      return waited;
    };
    const gaps: number[] = [];
    for (let i = 0; i < 10; i++) gaps.push(await gapAfterEnd(await connected()));
    expect(gaps).toEqual([250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    // At most one line a minute about it.
    const lines = logs.filter((l) => l.message.includes("ended at once"));
    expect(lines.length).toBeGreaterThanOrEqual(1);
    expect(lines.length).toBeLessThanOrEqual(3);
    // A stream that delivered an event resets the back-off.
    const c = await connected();
    c.send(ev("a", 1));
    await vi.advanceTimersByTimeAsync(20);
    expect(await gapAfterEnd(c)).toBe(250);
  });

  it("restarts at once when the page becomes visible after 15 s without events", async () => {
    const visibility = vi.spyOn(document, "visibilityState", "get");
    start();
    const first = await connected();
    first.send(ev("x"));
    await vi.advanceTimersByTimeAsync(5000);
    visibility.mockReturnValue("visible");
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(first.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(9000);
    visibility.mockReturnValue("hidden");
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(1000);
    visibility.mockReturnValue("visible");
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(first.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(250);
    expect(events.open).toHaveLength(1);
    visibility.mockRestore();
  });

  it("logs the first failure of a streak once, and again after an event", async () => {
    let refuse = true;
    sidecar.on("global.event", (call) => {
      if (refuse) throw new TypeError("Failed to fetch");
      return events.handler(call);
    });
    start();
    // The reader retries by itself after 3 s, then 6 s: three failures, one line.
    await vi.advanceTimersByTimeAsync(9100);
    expect(sidecar.callsOf("global.event")).toHaveLength(3);
    expect(logs.map((l) => l.message)).toEqual(["[global-sdk] event stream error"]);
    expect(logs[0]!.details).toMatchObject({ url: "http://sidecar.test", fetch: "platform" });
    expect(String(logs[0]!.details.error)).toContain("Failed to fetch");
    refuse = false;
    await vi.advanceTimersByTimeAsync(12000);
    const c = events.open[0]!;
    c.send(ev("x"));
    await vi.advanceTimersByTimeAsync(0);
    refuse = true;
    c.fail();
    await vi.advanceTimersByTimeAsync(0);
    expect(logs.map((l) => l.message)).toEqual(["[global-sdk] event stream error", "[global-sdk] event stream error"]);
  });

  it("logs a failure that ends the reading once per streak", async () => {
    start();
    await vi.advanceTimersByTimeAsync(0);
    // A stream object that breaks outside the reader's own retries.
    stream!.dispose();
    const broken = startEventStream({
      subscribe: async () => {
        throw new Error("boom");
      },
      deliver: () => {},
      batch: (fn) => fn(),
      url: "u",
      fetch: "webview",
      log: (message, details) => logs.push({ message, details }),
    });
    await vi.advanceTimersByTimeAsync(1000);
    broken.dispose();
    // Besides the back-off's own line.
    const failures = logs.filter((l) => !l.message.includes("ended at once"));
    expect(failures).toHaveLength(1);
    expect(failures[0]).toMatchObject({
      message: "[global-sdk] event stream failed",
      details: { url: "u", fetch: "webview" },
    });
  });

  it("yields to the page's event loop during a long burst", async () => {
    vi.useRealTimers();
    start();
    await vi.waitFor(() => expect(events.open).toHaveLength(1), { timeout: 10000 });
    const burst = Array.from({ length: 200 }, (_, i) => ev("d", i));
    // Every clock reading moves 1 ms on, so the burst spans far more than 8 ms.
    const realNow = performance.now.bind(performance);
    let skew = 0;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => realNow() + (skew += 1));
    let readBeforeTimer: number | undefined;
    setTimeout(() => {
      stream!.flush();
      readBeforeTimer = delivered.length;
    }, 0);
    events.open[0]!.send(...burst);
    await vi.waitFor(() => expect(delivered).toHaveLength(200), { timeout: 10000 });
    clock.mockRestore();
    // Without a yield the whole burst would be read in one task, before the timer.
    expect(readBeforeTimer).toBeGreaterThan(0);
    expect(readBeforeTimer).toBeLessThan(200);
    expect(delivered.map((d) => d.n)).toEqual(burst.map((e) => e.payload.properties.n));
  });

  it("on disposal delivers what is waiting and stops reconnecting", async () => {
    start();
    const c = await connected();
    c.send(ev("first"));
    await vi.advanceTimersByTimeAsync(0);
    c.send(ev("a", 1), ev("b", 2));
    await vi.advanceTimersByTimeAsync(1);
    expect(delivered).toHaveLength(1);
    stream!.dispose();
    expect(delivered.map((d) => d.type)).toEqual(["first", "a", "b"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(c.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(60000);
    expect(events.connections).toHaveLength(1);
    expect(logs).toEqual([]);
  });
});
