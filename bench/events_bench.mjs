// The global event stream under a burst, in the real window against the
// stand-in sidecar: 50,000 "message.part.delta" events through the host's
// streaming HTTP plugin and the stream loop into a directory store, against
// the webview's own fetch reading the same bytes in the same run. Reports
// events per second and the longest main-thread task (the longest gap of a
// zero-length timer chain) of each. Goals: loop rate >= 0.5x the floor's,
// no task over 50 ms.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/events_bench.mjs [rounds] [events]
//
// HALVI_BUILD_DIR picks the build (default build/). Prints medians.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, makeHome } from "../tools/e2e/harness.mjs";
import { benchStandin, pageBundle } from "./page_kit.mjs";

const ROUNDS = Number(process.argv[2] ?? 3);
const EVENTS = Number(process.argv[3] ?? 50000);
const bundle = pageBundle(new URL("./events_page.ts", import.meta.url).pathname, "HalviEventsBench");

const dir = mkdtempSync(join(tmpdir(), "halvi-events-bench-"));
const standin = await benchStandin(dir);

const PAGE_SCRIPT = `
const done = arguments[arguments.length - 1];
const [url, directory, count] = arguments;
(async () => {
  const { applyDirectoryEvent, batch, createEmitter, createSdkForServer, createStore, emptyDirectoryStore, nativeFetch,
    startEventStream } = window.HalviEventsBench;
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
  const loop = await new Promise((resolve, reject) => {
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

  // The floor: the webview's own fetch reading the same stream, counting frames.
  const floor = await (async () => {
    const response = await fetch(url + "/global/event", { headers: { Authorization: auth } });
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    const needle = '"message.part.delta"';
    let carry = "", seen = 0, t0 = 0, stopTicker;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error("the floor's stream ended");
      const text = carry + value;
      if (!t0) {
        if (!text.includes("server.connected")) { carry = text; continue; }
        stopTicker = ticker();
        t0 = performance.now();
        carry = "";
        await burst();
        continue;
      }
      for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) seen++;
      carry = text.slice(-(needle.length - 1));
      if (seen >= count) {
        const ms = performance.now() - t0;
        const longest = stopTicker();
        await reader.cancel();
        return { ms, longest };
      }
    }
  })();
  return { loop, floor };
})().then((ok) => done({ ok }), (e) => done({ err: String((e && e.stack) || e) }));
`;

const home = makeHome();
const { driver, stop } = await launch({ env: home.env });
try {
  await driver.manage().setTimeouts({ script: 600000 });
  await driver.executeScript(bundle);
  const run = async (n) => {
    const r = await driver.executeAsyncScript(PAGE_SCRIPT, standin.url, dir, n);
    if (r.err) throw new Error(r.err);
    return r.ok;
  };
  await run(Math.min(EVENTS, 5000)); // warm-up
  const rounds = [];
  for (let i = 0; i < ROUNDS; i++) rounds.push(await run(EVENTS));
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const loopMs = median(rounds.map((r) => r.loop.ms));
  const floorMs = median(rounds.map((r) => r.floor.ms));
  const rate = (ms) => Math.round(EVENTS / (ms / 1000));
  if (rounds.some((r) => !r.loop.whole)) throw new Error("the store's text differs from the burst's");
  console.log(
    `${EVENTS} part deltas  stream loop via platform.fetch ${rate(loopMs)} events/s (${loopMs.toFixed(0)} ms)  ` +
      `webview fetch floor ${rate(floorMs)} events/s (${floorMs.toFixed(0)} ms)  ratio ${(floorMs / loopMs).toFixed(2)}x (goal >= 0.5x)`,
  );
  console.log(
    `longest main-thread task  stream loop ${Math.max(...rounds.map((r) => r.loop.longest)).toFixed(1)} ms  ` +
      `floor ${Math.max(...rounds.map((r) => r.floor.longest)).toFixed(1)} ms (goal <= 50 ms, worst of ${ROUNDS} rounds)`,
  );
} finally {
  await stop();
  standin.stop();
  home.cleanup();
  rmSync(dir, { recursive: true, force: true });
}
