// The web entry's cost: cold start until the page reports loading complete,
// against a bare WebKitGTK window loading the same built bundle (every call
// answered at once, so no sidecar work in the floor), in the same run; and
// the bytes that the first load of the main window fetches.
//
//   ninja -C build-bench halvi_bare_window halvi_startup_marks
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/entry_bench.mjs [runs]
//
// HALVI_BUILD_DIR: the build with host/halvi-desktop and web-dist (default
// build/); HALVI_BENCH_BUILD: the one with the two bench targets (default
// build-bench/).
import { spawn } from "node:child_process";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { BUILD, HOST, launch, makeHome, waitFor } from "../tools/e2e/harness.mjs";

const BENCH = process.env.HALVI_BENCH_BUILD ?? new URL("../build-bench", import.meta.url).pathname;
const MARKS_LIB = join(BENCH, "bench", "libhalvi_startup_marks.so");
const BARE = join(BENCH, "bench", "halvi_bare_window");
const WEB_DIST = join(BUILD, "web-dist");
const RUNS = Number(process.argv[2] ?? 5);
const LIMIT = 60000;

function marks(file) {
  if (!existsSync(file)) return {};
  return Object.fromEntries(
    readFileSync(file, "utf8").trim().split("\n").map((l) => l.split(" ")).map(([k, v]) => [k, Number(v)]),
  );
}

// Start → "loading-window-complete" read from the page, in ms.
async function coldStart(bin, args) {
  const home = makeHome();
  const file = join(home.home, "marks");
  rmSync(file, { force: true });
  const t0 = Date.now();
  const child = spawn(bin, args, { env: { ...process.env, ...home.env, LD_PRELOAD: MARKS_LIB, HALVI_BENCH_MARKS: file }, stdio: "ignore" });
  const exited = new Promise((r) => child.once("exit", r));
  try {
    await waitFor(() => marks(file).complete, `loading completion of ${bin}`, LIMIT);
    return marks(file).complete - t0;
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
    home.cleanup();
  }
}

// What the main window fetched by the time the home screen showed.
async function firstLoadFiles() {
  const home = makeHome();
  const app = await launch({ env: home.env });
  try {
    await waitFor(() => app.driver.executeScript(`return document.querySelector('[data-component="home"]') !== null`), "the home screen", LIMIT);
    const urls = await app.driver.executeScript(
      `return [location.href.split(/[?#]/)[0], ...performance.getEntriesByType("resource").map((e) => e.name)]`);
    return [...new Set(urls.map((u) => new URL(u)).filter((u) => u.protocol === "halvi-app:").map((u) => u.pathname))];
  } finally {
    await app.stop();
    home.cleanup();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const hosts = [];
const floors = [];
for (let i = 0; i < RUNS; i++) {
  // Alternate so neither side always gets the warmer caches.
  const pair = [() => coldStart(HOST, []), () => coldStart(BARE, [WEB_DIST])];
  if (i % 2) pair.reverse();
  const [a, b] = [await pair[0](), await pair[1]()];
  hosts.push(i % 2 ? b : a);
  floors.push(i % 2 ? a : b);
}
const h = median(hosts);
const f = median(floors);
console.log(`start -> loading-window-complete: host ${h.toFixed(0)} ms, bare window ${f.toFixed(0)} ms, ratio ${(h / f).toFixed(2)}x (goal <= 1.3x), medians of ${RUNS} runs`);

const files = await firstLoadFiles();
let raw = 0;
let gz = 0;
console.log(`\nfirst load of the main window (${files.length} files):`);
for (const path of files) {
  const file = join(WEB_DIST, path === "/" ? "index.html" : path);
  if (!existsSync(file)) continue;
  const body = readFileSync(file);
  const z = gzipSync(body, { level: 9 }).length;
  raw += body.length;
  gz += z;
  console.log(`  ${path.padEnd(48)} ${String(body.length).padStart(9)} B ${String(z).padStart(8)} B gzip`);
}
console.log(`  ${"total".padEnd(48)} ${String(raw).padStart(9)} B ${String(gz).padStart(8)} B gzip`);
