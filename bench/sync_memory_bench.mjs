// Directory-store memory: 40 cached sessions of 500 messages each, put into
// one directory store the way message pages are (reconciled by id), with the
// size estimate that drives byte eviction set against the measured growth of
// the JS heap (V8, after full collections). Reports both and their ratio,
// and what the byte eviction's check costs after one page arrives.
//
//   node bench/sync_memory_bench.mjs [sessions] [messages]
//
// The estimate counts 2 bytes per text character and ignores object
// overhead; V8 keeps Latin-1 text at one byte per character, so with mostly
// ASCII text the heap comes out below the estimate. The ratio says how far
// the 64 MiB bound is from real memory.
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(new URL("../web/package.json", import.meta.url));
const esbuild = require("esbuild");
const SESSIONS = Number(process.argv[2] ?? 40);
const MESSAGES = Number(process.argv[3] ?? 500);

// The browser build of the store, as the page runs it.
const bundle = esbuild.buildSync({
  entryPoints: [new URL("./sync_memory_page.ts", import.meta.url).pathname],
  bundle: true,
  format: "cjs",
  platform: "node",
  conditions: ["browser"],
  nodePaths: [new URL("../web/node_modules", import.meta.url).pathname],
  write: false,
  target: "es2022",
}).outputFiles[0].text;

const runner = `
const m = module.exports;
const [sessions, count] = [${SESSIONS}, ${MESSAGES}];
const word = (i) => "lorem ipsum dolor sit amet " + i + " ";
function page(s) {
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
}
const heap = () => { gc(); gc(); return process.memoryUsage().heapUsed; };
const [store, set] = m.createStore(m.emptyDirectoryStore());
const before = heap();
for (let s = 0; s < sessions; s++) {
  const items = page(s);
  set("message", "ses_" + s, m.reconcile(items.map((x) => x.info), { key: "id" }));
  for (const x of items) set("part", x.info.id, m.reconcile(x.parts, { key: "id" }));
}
const after = heap();
let estimate = 0;
const t0 = performance.now();
for (let s = 0; s < sessions; s++) estimate += m.sessionSize(store, "ses_" + s);
const estimateMs = performance.now() - t0;
// What a page load costs the byte eviction: the arriving session walked, the others' estimates kept.
const ids = new Set(Array.from({ length: sessions }, (_, s) => "ses_" + s));
const sizes = new Map();
m.pickSessionByteEvictions(store, ids, "ses_0", undefined, m.BYTES_PER_DIRECTORY, sizes);
const t1 = performance.now();
m.pickSessionByteEvictions(store, ids, "ses_" + (sessions - 1), undefined, m.BYTES_PER_DIRECTORY, sizes);
const pageMs = performance.now() - t1;
const mib = (n) => (n / 1048576).toFixed(1) + " MiB";
console.log("sessions x messages:       " + sessions + " x " + count);
console.log("estimate:                  " + mib(estimate));
console.log("measured heap growth:      " + mib(after - before));
console.log("heap / estimate:           " + ((after - before) / estimate).toFixed(2));
console.log("64 MiB bound in heap:      " + mib(((after - before) / estimate) * m.BYTES_PER_DIRECTORY));
console.log("estimating all sessions:   " + estimateMs.toFixed(1) + " ms");
console.log("eviction check per page:   " + pageMs.toFixed(1) + " ms (one session walked)");
globalThis.keep = store;
`;
const dir = mkdtempSync(join(tmpdir(), "halvi-sync-mem-"));
try {
  const file = join(dir, "run.cjs");
  writeFileSync(file, bundle + "\n" + runner);
  const run = spawnSync(process.execPath, ["--expose-gc", file], { stdio: "inherit" });
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
