// Directory-store memory in the page's own engine: 40 cached sessions of 500
// messages each, put into one directory store the way message pages are
// (reconciled by id in one batch, then the cache index told of the page's
// messages and part lists, which bumps their versions) inside the real
// window, with the size estimate that drives byte eviction set against the
// measured growth of the web process's private memory (USS: private clean +
// dirty pages, from smaps_rollup), each side sampled after the page has been
// idle long enough for the engine to collect. Reports both and their ratio,
// and what the byte eviction's check costs when one more page arrives (the
// other sessions' estimates kept from the check before, as the page keeps
// them).
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/sync_memory_bench.mjs [sessions] [messages] [runs]
//
// The estimate counts 2 bytes per text character, ignores object overhead,
// and is then scaled by MEMORY_PER_ESTIMATED_BYTE (web/sync/cache.ts),
// which this benchmark measured: "growth / estimate" near 1 says the 64 MiB
// bound holds in real memory, and "growth / unscaled" is the factor itself.
// HALVI_BUILD_DIR picks the build (default build/).
import { readdirSync, readFileSync } from "node:fs";
import { launch, makeHome } from "../tools/e2e/harness.mjs";
import { median } from "./floor_check.mjs";
import { pageBundle } from "./page_kit.mjs";

const SESSIONS = Number(process.argv[2] ?? 40);
const MESSAGES = Number(process.argv[3] ?? 500);
const RUNS = Number(process.argv[4] ?? 3);
// Long enough for the engine's timers to run a full collection.
const SETTLE_MS = 8000;
const bundle = pageBundle(new URL("./sync_memory_page.ts", import.meta.url).pathname, "HalviSyncMemory");

// The web processes started for this bench's home (their environment names it).
function webProcesses(home) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!readFileSync(`/proc/${name}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      if (readFileSync(`/proc/${name}/environ`, "latin1").split("\0").includes(`HOME=${home}`)) out.push(Number(name));
    } catch {}
  }
  return out;
}

function uss(pids) {
  let kib = 0;
  for (const pid of pids) {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    for (const field of ["Private_Clean", "Private_Dirty"])
      kib += Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? 0);
  }
  return kib * 1024;
}

const FILL = `
const done = arguments[arguments.length - 1];
const [sessions, count] = arguments;
try {
  const m = window.HalviSyncMemory;
  const word = (i) => "lorem ipsum dolor sit amet " + i + " ";
  const page = (s) => {
    const out = [];
    for (let i = 0; i < count; i++) {
      const id = "msg_" + String(s).padStart(4, "0") + String(i).padStart(6, "0");
      const sessionID = "ses_" + s;
      const assistant = i % 2 === 1;
      const info = assistant
        ? { id, sessionID, role: "assistant", parentID: "msg_p", time: { created: i, completed: i + 1 },
            modelID: "standin-small", providerID: "standin", mode: "build", agent: "build", cost: 0.001,
            tokens: { input: 1200, output: 300, reasoning: 0, cache: { read: 0, write: 0 } } }
        : { id, sessionID, role: "user", time: { created: i }, agent: "build",
            model: { providerID: "standin", modelID: "standin-small" } };
      const parts = [{ id: "prt_" + id + "a", sessionID, messageID: id, type: "text", text: word(i).repeat(assistant ? 20 : 4) }];
      if (assistant)
        parts.push({ id: "prt_" + id + "b", sessionID, messageID: id, type: "tool", tool: "read", callID: "c" + i,
          state: { status: "completed", input: { filePath: "/w/src/file" + i + ".ts" }, output: word(i).repeat(30),
                   title: "src/file" + i + ".ts", time: { start: i, end: i + 1 } } });
      out.push({ info, parts });
    }
    return out;
  };
  const [store, set] = m.createStore(m.emptyDirectoryStore());
  const index = m.cacheIndexOf(store);
  // One message page, as the page's loader applies it.
  const apply = (s, items) => {
    const sessionID = "ses_" + s;
    m.batch(() => {
      set("message", sessionID, m.reconcile(items.map((x) => x.info), { key: "id" }));
      for (const x of items) set("part", x.info.id, m.reconcile(x.parts, { key: "id" }));
    });
    for (const x of items) index.touchMessage(sessionID, x.info.id);
    for (const x of items) index.note(sessionID, x.info.id);
    index.bump(sessionID);
  };
  for (let s = 0; s < sessions; s++) apply(s, page(s));
  let estimate = 0;
  const t0 = performance.now();
  for (let s = 0; s < sessions; s++) estimate += m.sessionSize(store, "ses_" + s);
  const estimateMs = performance.now() - t0;
  const ids = new Set(Array.from({ length: sessions }, (_, s) => "ses_" + s));
  // The check that runs as each page arrives, once to learn every session's
  // estimate, then after one more page (a session's page again), timed; no
  // limit, so that nothing measured is dropped.
  const sizes = new Map();
  m.pickSessionByteEvictions(store, ids, "ses_0", undefined, Infinity, sizes);
  const last = sessions - 1;
  apply(last, page(last));
  const t1 = performance.now();
  m.pickSessionByteEvictions(store, ids, "ses_" + last, undefined, Infinity, sizes);
  const pageMs = performance.now() - t1;
  (window.__syncMemoryKeep ??= []).push(store);
  done({ ok: { estimate, estimateMs, pageMs, bound: m.BYTES_PER_DIRECTORY, factor: m.MEMORY_PER_ESTIMATED_BYTE } });
} catch (e) {
  done({ err: String((e && e.stack) || e) });
}
`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mib = (n) => (n / 1048576).toFixed(1) + " MiB";
const rows = [];
for (let run = 0; run < RUNS; run++) {
  // A fresh window each run, so each store is measured from the same start.
  const home = makeHome();
  const { driver, stop } = await launch({ env: home.env });
  try {
    await driver.manage().setTimeouts({ script: 600000 });
    await driver.executeScript(bundle);
    const pids = webProcesses(home.home);
    if (!pids.length) throw new Error("no web process found for the window");
    await sleep(SETTLE_MS);
    const before = uss(pids);
    const r = await driver.executeAsyncScript(FILL, SESSIONS, MESSAGES);
    if (r.err) throw new Error(r.err);
    await sleep(SETTLE_MS);
    const after = uss(pids);
    rows.push({ ...r.ok, growth: after - before });
  } finally {
    await stop();
    home.cleanup();
  }
}
const ratios = rows.map((r) => r.growth / r.estimate);
const range = (xs, f) => `${f(Math.min(...xs))}-${f(Math.max(...xs))}`;
console.log("sessions x messages:       " + SESSIONS + " x " + MESSAGES + ", " + RUNS + " windows");
console.log("estimate:                  " + mib(median(rows.map((r) => r.estimate))));
console.log(
  "web process USS growth:    " +
    mib(median(rows.map((r) => r.growth))) +
    " (" +
    range(
      rows.map((r) => r.growth),
      mib,
    ) +
    ")",
);
console.log(
  "growth / estimate:         " + median(ratios).toFixed(2) + " (" + range(ratios, (x) => x.toFixed(2)) + ")",
);
const unscaled = rows.map((r) => r.growth / (r.estimate / r.factor));
console.log(
  "growth / unscaled:         " +
    median(unscaled).toFixed(2) +
    " (" +
    range(unscaled, (x) => x.toFixed(2)) +
    "; the code's factor " +
    rows[0].factor +
    ")",
);
console.log("64 MiB bound in memory:    " + mib(median(ratios) * rows[0].bound));
console.log("estimating all sessions:   " + median(rows.map((r) => r.estimateMs)).toFixed(1) + " ms");
console.log(
  "eviction check per page:   " + median(rows.map((r) => r.pageMs)).toFixed(1) + " ms (the page's session walked)",
);
