// Directory-store memory in the page's own engine: 40 cached sessions of 500
// messages each, put into one directory store the way message pages are
// (reconciled by id) inside the real window, with the size estimate that
// drives byte eviction set against the measured growth of the web process's
// private memory (USS: private clean + dirty pages, from smaps_rollup),
// each side sampled after the page has been idle long enough for the engine
// to collect. Reports both and their ratio, and what the byte eviction's
// check costs after one page arrives.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/sync_memory_bench.mjs [sessions] [messages] [runs]
//
// The estimate counts 2 bytes per text character and ignores object
// overhead; the ratio says how far the 64 MiB bound is from real memory.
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
  for (let s = 0; s < sessions; s++) {
    const items = page(s);
    set("message", "ses_" + s, m.reconcile(items.map((x) => x.info), { key: "id" }));
    for (const x of items) set("part", x.info.id, m.reconcile(x.parts, { key: "id" }));
  }
  let estimate = 0;
  const t0 = performance.now();
  for (let s = 0; s < sessions; s++) estimate += m.sessionSize(store, "ses_" + s);
  const estimateMs = performance.now() - t0;
  const ids = new Set(Array.from({ length: sessions }, (_, s) => "ses_" + s));
  const sizes = new Map();
  m.pickSessionByteEvictions(store, ids, "ses_0", undefined, m.BYTES_PER_DIRECTORY, sizes);
  const t1 = performance.now();
  m.pickSessionByteEvictions(store, ids, "ses_" + (sessions - 1), undefined, m.BYTES_PER_DIRECTORY, sizes);
  const pageMs = performance.now() - t1;
  (window.__syncMemoryKeep ??= []).push(store);
  done({ ok: { estimate, estimateMs, pageMs, bound: m.BYTES_PER_DIRECTORY } });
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
console.log("64 MiB bound in memory:    " + mib(median(ratios) * rows[0].bound));
console.log("estimating all sessions:   " + median(rows.map((r) => r.estimateMs)).toFixed(1) + " ms");
console.log("eviction check per page:   " + median(rows.map((r) => r.pageMs)).toFixed(1) + " ms (one session walked)");
