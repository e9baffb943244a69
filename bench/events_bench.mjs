// The global event stream under a burst, in the real window against the
// stand-in sidecar: 50,000 "message.part.delta" events through the host's
// streaming HTTP plugin and the stream loop into a directory store, against
// the floor of the loop's unavoidable work in the same run: the same bytes
// through the same host fetch (the carrier the page must use for the
// stream), decoded, cut into frames, one JSON.parse per event, the deltas'
// text kept.
// Rounds alternate which side goes first, and a floor slower than its loop is
// reported as broken (bench/floor_check.mjs). Reports events per second and
// the longest main-thread task (the longest gap of a zero-length timer chain)
// of each. Goals: loop time <= 2x the floor's, no task over 50 ms.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/events_bench.mjs [rounds] [events]
//
// HALVI_BUILD_DIR picks the build (default build/). Prints medians.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, makeHome } from "../tools/e2e/harness.mjs";
import { alternate, median, report } from "./floor_check.mjs";
import { benchStandin, pageBundle } from "./page_kit.mjs";

const ROUNDS = Number(process.argv[2] ?? 3);
const EVENTS = Number(process.argv[3] ?? 50000);
const bundle = pageBundle(new URL("./events_page.ts", import.meta.url).pathname, "HalviEventsBench");

const dir = mkdtempSync(join(tmpdir(), "halvi-events-bench-"));
const standin = await benchStandin(dir);

const PAGE_SCRIPT = `
const done = arguments[arguments.length - 1];
const [url, directory, count, side] = arguments;
(async () => {
  const { applyDirectoryEvent, batch, createEmitter, createSdkForServer, createStore, emptyDirectoryStore, nativeFetch,
    readEvents, startEventStream } = window.HalviEventsBench;
  const server = { url, username: "halvi", password: "bench" };
  const auth = "Basic " + btoa("halvi:bench");
  const client = createSdkForServer({ server, directory, throwOnError: true });
  const session = (await client.session.create({ title: "bench" })).data;
  const burst = () =>
    fetch(url + "/standin/burst", {
      method: "POST",
      headers: { Authorization: auth, "Content-Type": "application/json" },
      body: JSON.stringify({ sessionID: session.id, count }),
    }).then((r) => { if (!r.ok) throw new Error("burst: " + r.status); return r.json(); });

  // The longest stretch the main thread gave a zero-length timer no turn.
  const ticker = () => {
    let last = performance.now(), longest = 0, on = true;
    const tick = () => {
      const t = performance.now();
      longest = Math.max(longest, t - last);
      last = t;
      if (on) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    return () => { on = false; return longest; };
  };

  // The stream loop through the host's fetch into a directory store, as the
  // page's sync applies it. A reconnect mid-burst loses events for good, so it
  // ends the round with the count reached instead of waiting for the rest.
  const loop = () => new Promise((resolve, reject) => {
    const [store, set] = createStore(emptyDirectoryStore());
    const hooks = { dropSessions() {}, setGlobalTodo() {}, reloadLsp() {}, persistVcs() {}, refresh() {} };
    const emitter = createEmitter();
    const streamClient = createSdkForServer({ server, loopback: true, fetch: nativeFetch });
    let deltas = 0, t0 = 0, stopTicker, sent;
    const fail = (why) => {
      stream.dispose();
      reject(new Error(why + " after " + deltas + " of " + count + " deltas"));
    };
    const stream = startEventStream({
      subscribe: (options) => streamClient.global.event(undefined, options),
      deliver: (dir, payload) => emitter.emit(dir, payload),
      batch, url, fetch: "platform",
      log: (message, details) => fail(message + ": " + String(details.error)),
    });
    emitter.on("global", (p) => {
      if (p.type !== "server.connected") return;
      if (t0) return fail("the stream reconnected");
      stopTicker = ticker();
      t0 = performance.now();
      sent = burst().catch(reject);
    });
    emitter.on(directory, (p) => {
      applyDirectoryEvent([store, set], p, hooks);
      if (p.type !== "message.part.delta" || ++deltas < count) return;
      const ms = performance.now() - t0;
      const longest = stopTicker();
      stream.dispose();
      sent.then((answer) => resolve({ ms, longest, whole: store.part[answer.messageID]?.[0]?.text === answer.text }));
    });
  });

  // The floor: the host's fetch reading the same stream as the loop must:
  // the bytes as they come, decoded, cut into frames, each frame's data
  // parsed once and the delta's text kept; the burst is asked for the
  // moment the stream is connected, without waiting for its answer.
  const floor = async () => {
    const response = await nativeFetch(url + "/global/event", { headers: { Authorization: auth } });
    let seen = 0, t0 = 0, stopTicker, sent, text = "", ms = 0, longest = 0;
    await readEvents(response, (event) => {
      const payload = event.payload ?? event;
      if (!t0) {
        if (payload.type !== "server.connected") return;
        stopTicker = ticker();
        t0 = performance.now();
        sent = burst();
        return;
      }
      if (payload.type !== "message.part.delta") return;
      text += payload.properties.delta;
      if (++seen < count) return;
      ms = performance.now() - t0;
      longest = stopTicker();
      return true;
    });
    const answer = await sent;
    return { ms, longest, whole: text === answer.text };
  };
  return side === "loop" ? loop() : floor();
})().then((ok) => done({ ok }), (e) => done({ err: String((e && e.stack) || e) }));
`;

const home = makeHome();
const { driver, stop } = await launch({ env: home.env });
try {
  await driver.manage().setTimeouts({ script: 600000 });
  await driver.executeScript(bundle);
  const run = async (n, side) => {
    const r = await driver.executeAsyncScript(PAGE_SCRIPT, standin.url, dir, n, side);
    if (r.err) throw new Error(r.err);
    return r.ok;
  };
  // Warm-up of both sides.
  await run(Math.min(EVENTS, 5000), "loop");
  await run(Math.min(EVENTS, 5000), "floor");
  const rounds = await alternate(
    ROUNDS,
    () => run(EVENTS, "loop"),
    () => run(EVENTS, "floor"),
  );
  if (rounds.path.some((r) => !r.whole)) throw new Error("the store's text differs from the burst's");
  if (rounds.floor.some((r) => !r.whole)) throw new Error("the floor's text differs from the burst's");
  const rate = (ms) => Math.round(EVENTS / (ms / 1000));
  const loopMs = rounds.path.map((r) => r.ms);
  const floorMs = rounds.floor.map((r) => r.ms);
  console.log(
    `${EVENTS} part deltas  stream loop via platform.fetch ${rate(median(loopMs))} events/s  ` +
      `floor (platform.fetch, frames, one parse each) ${rate(median(floorMs))} events/s`,
  );
  report("burst time, stream loop against its floor", loopMs, floorMs, { goal: 2 });
  console.log(
    `longest main-thread task  stream loop ${Math.max(...rounds.path.map((r) => r.longest)).toFixed(1)} ms  ` +
      `floor ${Math.max(...rounds.floor.map((r) => r.longest)).toFixed(1)} ms (goal <= 50 ms, worst of ${ROUNDS} rounds)`,
  );
} finally {
  await stop();
  standin.stop();
  home.cleanup();
  rmSync(dir, { recursive: true, force: true });
}
