// One session event with many cached sessions, in the real window: a
// directory store of the global sync store holding S sessions of M messages
// (each listed, its messages and parts cached the way a page load writes
// them), fed "session.updated", "session.created" and "message.part.delta"
// through the store's event listener inside one batch, as a stream flush
// does, each in a timer task after a frame as the stream delivers. Per
// series and event type it reports the event's own time (median and worst)
// and the worst wait for a timer set right after it (the tasks it left
// behind); and the longest main-thread task a ticker saw, placed against the
// event's phases: the event's task (with whatever ran just before it in the
// same gap, a frame among them), the tasks after it, or elsewhere. The row
// "(no event)" runs the same loop without an event: the window's and the
// engine's own tasks. Goal: the event's figures at most 16 ms.
// The page clock ticks in 1 ms. With HALVI_BENCH_TRACE_GC=1 the engine logs
// its collections under each series.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" \
//     node bench/session_event_bench.mjs [sessions] [messages] [series] [events]
//
// HALVI_BUILD_DIR picks the build (default build/).
import { launch, makeHome } from "../tools/e2e/harness.mjs";
import { pageBundle } from "./page_kit.mjs";

const SESSIONS = Number(process.argv[2] ?? 40);
const MESSAGES = Number(process.argv[3] ?? 500);
const SERIES = Number(process.argv[4] ?? 5);
const EVENTS = Number(process.argv[5] ?? 30);
const GOAL_MS = 16;
// HALVI_BENCH_SETTLE_MS=0 times the events right after the fill, its garbage still to collect.
const SETTLE_MS = Number(process.env.HALVI_BENCH_SETTLE_MS ?? 5000);
const bundle = pageBundle(new URL("./sync_events_page.ts", import.meta.url).pathname, "HalviSessionEvents");

const FILL = `
const done = arguments[arguments.length - 1];
const [sessions, count] = arguments;
try {
  const m = window.HalviSessionEvents;
  console.warn = () => {};
  const now = Date.now();
  const never = () => new Promise(() => {});
  // Every request stays unanswered: the store is fed by events only.
  const client = new Proxy(function () {}, { get: () => client, apply: () => never() });
  let listener;
  const sdk = {
    url: "http://bench",
    client,
    event: { listen(fn) { listener = fn; return () => {}; } },
    createClient: () => client,
  };
  const storage = { storage() { throw new Error("memory only"); } };
  const sync = m.createRoot(() => m.createGlobalSync({ sdk, storage, health: never }));
  const [store, set] = sync.child("/w", { pin: false, bootstrap: false });
  const sid = (s) => "ses_" + String(s).padStart(5, "0");
  const word = (i) => "lorem ipsum dolor sit amet " + i + " ";
  const list = [];
  for (let s = 0; s < sessions; s++) {
    const sessionID = sid(s);
    list.push({ id: sessionID, title: "s" + s, time: { created: now - s * 1000, updated: now - s * 1000 } });
    const messages = [];
    for (let i = 0; i < count; i++) {
      const id = "msg_" + String(s).padStart(5, "0") + String(i).padStart(6, "0");
      const assistant = i % 2 === 1;
      messages.push({ id, sessionID, role: assistant ? "assistant" : "user", time: { created: i } });
      set("part", id, [{ id: "prt_" + id, sessionID, messageID: id, type: "text", text: word(i).repeat(assistant ? 20 : 4) }]);
    }
    set("message", sessionID, messages);
    for (const message of messages) m.cacheIndexOf(store).touchMessage(sessionID, message.id);
    m.cacheIndexOf(store).bump(sessionID);
  }
  set("limit", sessions);
  set("session", list);
  window.__sessionEvents = { m, store, list, sid, now, sessions, count,
    emit: (type, properties) => m.batch(() => listener({ name: "/w", details: { type, properties } })) };
  done({ ok: true });
} catch (e) {
  done({ err: String((e && e.stack) || e) });
}
`;

const SERIES_RUN = `
const done = arguments[arguments.length - 1];
const [series, events] = arguments;
(async () => {
  const b = window.__sessionEvents;
  const { list, sid, now, sessions, count } = b;
  const last = "msg_" + String(0).padStart(5, "0") + String(count - 1).padStart(6, "0");
  const make = [
    ["session.updated", (i) => ({ info: { ...list[i % sessions], title: "t" + series + "." + i,
      time: { created: list[i % sessions].time.created, updated: now + series * 1000 + i } } })],
    ["session.created", (i) => ({ info: { id: "ses_new" + String(series).padStart(3, "0") + String(i).padStart(4, "0"),
      time: { created: now + 1e7 + series * 1000 + i, updated: now + 1e7 + series * 1000 + i } } })],
    ["message.part.delta", (i) => ({ sessionID: sid(0), messageID: last, partID: "prt_" + last, field: "text", delta: " d" + i })],
    // The same loop without an event: what the engine and the window cost by themselves.
    ["(no event)", undefined],
  ];
  // A ticker on its own task queue: a long gap between its ticks is a long task. Each is placed
  // against the event's phases: during its own task, in the tasks it left behind, or elsewhere.
  const channel = new MessageChannel();
  let ticking = false, lastTick = 0, gaps = [];
  channel.port1.onmessage = () => {
    const t = performance.now();
    if (t - lastTick > 4) gaps.push([lastTick, t]);
    lastTick = t;
    if (ticking) channel.port2.postMessage(0);
  };
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const out = [];
  for (const [type, payload] of make) {
    const times = [], after = [], phases = [];
    gaps = [];
    ticking = true;
    lastTick = performance.now();
    channel.port2.postMessage(0);
    for (let i = 0; i < events; i++) {
      const p = payload?.(i);
      await frame();
      // The stream delivers its events in a timer task of their own.
      await new Promise((r) => setTimeout(r, 0));
      const t0 = performance.now();
      if (p) b.emit(type, p);
      const t1 = performance.now();
      await new Promise((r) => setTimeout(r, 0));
      const t2 = performance.now();
      times.push(t1 - t0);
      after.push(t2 - t1);
      phases.push([t0, t1, t2]);
    }
    await frame();
    ticking = false;
    await new Promise((r) => setTimeout(r, 20));
    const worst = { event: 0, after: 0, elsewhere: 0 };
    for (const [a, z] of gaps) {
      const at = phases.find(([t0, t1]) => a <= t1 && z >= t0) ? "event" : phases.find(([, t1, t2]) => a < t2 && z > t1) ? "after" : "elsewhere";
      worst[at] = Math.max(worst[at], z - a);
    }
    out.push({ type, times, after, worst });
  }
  done({ ok: out });
})().catch((e) => done({ err: String((e && e.stack) || e) }));
`;

const f = (x) => x.toFixed(1).padStart(6);
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const home = makeHome();
// With HALVI_BENCH_TRACE_GC=1 the engine logs each collection, and each series lists the ones it saw.
const TRACE_GC = process.env.HALVI_BENCH_TRACE_GC === "1";
const { driver, stop, log } = await launch({ env: { ...home.env, ...(TRACE_GC ? { JSC_logGC: "1" } : {}) } });
const gcLines = (from) =>
  log
    .slice(from)
    .join("")
    .split("\n")
    .filter((l) => /GC|ms\b/.test(l));
let over = false;
try {
  await driver.manage().setTimeouts({ script: 600000 });
  await driver.executeScript(bundle);
  const filled = await driver.executeAsyncScript(FILL, SESSIONS, MESSAGES);
  if (filled.err) throw new Error(filled.err);
  // The product fills its caches page by page; the engine collects what one
  // big fill left behind before the events are timed.
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  console.log(`${SESSIONS} sessions x ${MESSAGES} messages, ${SERIES} series of ${EVENTS} events per type (ms):`);
  console.log(
    "series  type                  event median  worst   after-worst   longest task: event  after  elsewhere",
  );
  for (let s = 0; s < SERIES; s++) {
    const logged = log.length;
    const r = await driver.executeAsyncScript(SERIES_RUN, s, EVENTS);
    if (r.err) throw new Error(r.err);
    if (TRACE_GC) for (const line of gcLines(logged)) console.log("        gc: " + line.trim());
    for (const { type, times, after, worst } of r.ok) {
      const t = sorted(times);
      const own = [t[t.length >> 1], t[t.length - 1], Math.max(...after), worst.event, worst.after];
      if (type !== "(no event)" && own.slice(0, 3).some((x) => x > GOAL_MS)) over = true;
      console.log(
        `${String(s + 1).padStart(6)}  ${type.padEnd(20)}  ${f(own[0])}      ${f(own[1])}  ${f(own[2])}        ${f(own[3])}  ${f(own[4])}  ${f(worst.elsewhere)}`,
      );
    }
  }
  console.log(over ? `over the ${GOAL_MS} ms goal` : `every event and what it leaves within ${GOAL_MS} ms`);
} finally {
  await stop();
  home.cleanup();
}
