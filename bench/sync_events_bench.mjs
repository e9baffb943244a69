// Event cost with many cached sessions: a directory store holding S sessions
// of M messages each (every one listed, with its messages and parts cached),
// fed "session.updated", "session.created" and "message.part.delta" through
// the global sync store's event listener, in node with Solid's production
// (browser) build. Each event is applied inside one batch, as a stream flush
// does; reports the longest and the median time of one event per type, and
// of the tasks the event leaves for after its frame (the bound on data no
// view keeps). Goal: at most 4 ms per event.
//
//   node bench/sync_events_bench.mjs [events per type]
//
// Runs 40 x 500 and 200 x 200.
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(new URL("../web/package.json", import.meta.url));
const esbuild = require("esbuild");
const EVENTS = Number(process.argv[2] ?? 30);

const bundle = esbuild.buildSync({
  entryPoints: [new URL("./sync_events_page.ts", import.meta.url).pathname],
  bundle: true,
  format: "cjs",
  platform: "node",
  // Solid's browser build is its production build; the server build has no reactivity.
  conditions: ["browser"],
  nodePaths: [new URL("../web/node_modules", import.meta.url).pathname],
  // The store's module has one small provider component that the benchmark never renders.
  jsx: "transform",
  jsxFactory: "__jsx",
  jsxFragment: "__jsx",
  banner: { js: "const __jsx = () => null;" },
  loader: { ".svg": "text", ".css": "empty", ".woff2": "empty" },
  write: false,
  target: "es2022",
  logLevel: "error",
}).outputFiles[0].text;

const runner = (sessions, count) => `
(async () => {
const m = module.exports;
const EVENTS = ${EVENTS};
const [sessions, count] = [${sessions}, ${count}];
console.warn = () => {};
const now = Date.now();
const never = () => new Promise(() => {});
// A client whose every request stays unanswered: the benchmark feeds the store by events only.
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
    messages.push({ id, sessionID, role: i % 2 ? "assistant" : "user", time: { created: i } });
    set("part", id, [{ id: "prt_" + id, sessionID, messageID: id, type: "text", text: word(i).repeat(4) }]);
  }
  set("message", sessionID, messages);
  // As a page load does: the index learns the messages and that their part lists were written.
  for (const message of messages) m.cacheIndexOf(store).touchMessage(sessionID, message.id);
}
set("limit", sessions);
set("session", list);
const emit = (type, properties) => m.batch(() => listener({ name: "/w", details: { type, properties } }));
const turn = () => new Promise((resolve) => setImmediate(resolve));
// The event's own task, and the tasks it leaves behind (timers run before the next check).
async function measure(name, make) {
  const times = [];
  const after = [];
  for (let i = 0; i < EVENTS; i++) {
    const payload = make(i);
    await turn();
    const t = performance.now();
    emit(name, payload);
    times.push(performance.now() - t);
    // A timer set now fires after those the event set: the gap is their work plus the timer's own delay.
    const t1 = performance.now();
    await new Promise((resolve) => setTimeout(resolve, 0));
    after.push(performance.now() - t1);
  }
  const f = (x) => x.toFixed(2).padStart(8);
  const line = (list) => { list.sort((a, b) => a - b); return "longest" + f(list[list.length - 1]) + " ms  median" + f(list[list.length >> 1]) + " ms"; };
  const first = times[0];
  console.log("  " + name.padEnd(20) + "event: " + line(times) + "  (first" + f(first) + " ms)");
  console.log("  " + "".padEnd(20) + "then:  " + line(after) + "  (timer delay included)");
}
console.log(sessions + " sessions x " + count + " messages, " + EVENTS + " events per type:");
await measure("session.updated", (i) => ({ info: { ...list[i % sessions], title: "t" + i, time: { created: list[i % sessions].time.created, updated: now + i } } }));
await measure("session.created", (i) => ({ info: { id: "ses_new" + String(i).padStart(4, "0"), time: { created: now + 10000 + i, updated: now + 10000 + i } } }));
const last = "msg_" + String(0).padStart(5, "0") + String(count - 1).padStart(6, "0");
await measure("message.part.delta", (i) => ({ sessionID: sid(0), messageID: last, partID: "prt_" + last, field: "text", delta: " d" + i }));
globalThis.keep = store;
})();
`;

const dir = mkdtempSync(join(tmpdir(), "halvi-sync-events-"));
try {
  for (const [s, n] of [
    [40, 500],
    [200, 200],
  ]) {
    const file = join(dir, "run.cjs");
    writeFileSync(file, bundle + "\n" + runner(s, n));
    const run = spawnSync(process.execPath, [file], { stdio: "inherit" });
    if (run.status !== 0) process.exitCode = run.status ?? 1;
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
