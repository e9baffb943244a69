// Whole-process start-up timings and idle memory of halvi-desktop against a
// floor doing the same unavoidable work, in one run on one machine. Both
// sides are timed to the interactive home screen: the home component and the
// sidebar's open-project control in the document and two frames painted
// with them (a script that bench/startup_marks.cpp adds to each web view,
// which also times the longest task before that screen and the first
// contentful paint). The floor is the bare window (bench/bare_window.cpp)
// answering the page's start-up calls with the replies the host gave on its
// first start (recorded in the uncounted warm-up), the start-up answer
// holding the address of the floor's own stand-in once that is healthy, and
// that stand-in started as the host must (the login shell's -l -c with the
// same command line, health polled every 100 ms), both at once: so both
// sides reach the same screen. The login-shell probe the host makes first is
// timed on its own. Beside them, in the same rounds, the same bare window
// loading a static page that holds the two elements the watch waits for:
// what starting a window and its web process costs on this machine now.
// The three take turns in a rotating order, at least 15 rounds: one start
// swings by hundreds of milliseconds on a shared machine, so the verdict is
// the median of each round's own ratio (host / floor), not the ratio of the
// medians; a floor costing more than its path is reported as broken
// (bench/floor_check.mjs).
//
// Also: the JS fetched before the first paint against an English-only build
// of the same interface (every other locale's files emptied, loaded by the
// bare window the same way) plus the shown locale's own chunk; and the idle
// memory 30 s after the home screen, summed PSS and USS of each side's
// processes (the program, its WebKit processes, the sidecar), in the first
// three rounds.
//
//   ninja -C build-bench halvi_bare_window halvi_startup_marks
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/startup_bench.mjs [rounds]
//
// Every side starts with an existing database and data directories: one
// uncounted warm-up run per side creates them. HALVI_BENCH_LOCALE: the
// language stored for both sides before their first start (default de;
// "en" leaves it unset).
//
// HALVI_BUILD_DIR: the build with host/halvi-desktop, web-dist and sidecars
// (default build/); HALVI_BENCH_BUILD: the one with the two bench targets
// (default build-bench/). Prints medians, ranges and ratios (host / floor).
import { spawnSync } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { median, report, reportPaired } from "./floor_check.mjs";
import {
  LIMIT,
  MARKS_LIB,
  bareToHome,
  bareWindow,
  homeReport,
  marks,
  recordFirstStart,
  sleep,
  start,
} from "./marks.mjs";
import { BUILD, HOST, makeHome, waitFor } from "../tools/e2e/harness.mjs";

const WEB_DIST = join(BUILD, "web-dist");
const WEB = new URL("../web/", import.meta.url).pathname;
const RUNS = Number(process.argv[2] ?? 15);
// Idle memory waits 30 s a side, and varies little: taken in the first rounds only.
const MEMORY_ROUNDS = 3;
const SHELL = process.env.SHELL || "/bin/sh";
const LOCALE = process.env.HALVI_BENCH_LOCALE ?? "de";

// The stored language, as the settings leave it (the record's JSON text), in a
// home about to start: a bare code is dropped by the first start's Language
// context, and every counted start then showed English.
function storeLocale(home) {
  if (LOCALE === "en") return;
  const dir = join(home.env.XDG_DATA_HOME, "dev.halvi.desktop");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "ostrapod.global.dat"), JSON.stringify({ language: JSON.stringify({ locale: LOCALE }) }));
}
// Idle memory is sampled this long after the home screen, when the page and
// the helpers have settled.
const IDLE_MS = 30000;

// Summed PSS and USS (private clean + dirty), in KiB, of `roots` and all their descendants.
function treeMemory(roots) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  const sum = { pss: 0, uss: 0 };
  const todo = [...roots];
  while (todo.length) {
    const pid = todo.pop();
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? 0);
      sum.pss += field("Pss");
      sum.uss += field("Private_Clean") + field("Private_Dirty");
    } catch {}
    todo.push(...(children.get(pid) ?? []));
  }
  return sum;
}

// Bytes of the JS files asked for up to `until` (wall-clock ms), by file name.
function jsBefore(requestsFile, until, dist) {
  if (!existsSync(requestsFile)) return {};
  const out = {};
  for (const line of readFileSync(requestsFile, "utf8").trim().split("\n")) {
    const [ms, uri] = line.split(" ");
    const path = uri.startsWith("/") ? uri : new URL(uri).pathname;
    if (Number(ms) > until || !path.endsWith(".js")) continue;
    const file = join(dist, path);
    if (existsSync(file)) out[path] = statSync(file).size;
  }
  return out;
}

const sum = (o) => Object.values(o).reduce((a, b) => a + b, 0);

// halvi-desktop as users start it, to the interactive home screen, then its
// idle memory.
async function host(home, { idle = true } = {}) {
  const dir = mkdtempSync(join(home.home, "run-"));
  const [file, page, requests] = ["marks", "page", "requests"].map((n) => join(dir, n));
  const env = {
    ...process.env,
    ...home.env,
    LD_PRELOAD: MARKS_LIB,
    HALVI_BENCH_MARKS: file,
    HALVI_BENCH_HOME: "1",
    HALVI_BENCH_PAGE: page,
    HALVI_BENCH_REQUESTS: requests,
  };
  const t0 = Date.now();
  const p = start(HOST, [], env);
  try {
    const seen = await waitFor(() => homeReport(page), "the host's home screen", LIMIT);
    const m = marks(file);
    const line = p
      .output()
      .split("\n")
      .find((l) => l.includes("Sidecar health check OK"));
    const healthy = line ? Date.parse(line.split(" ")[0]) : NaN;
    const out = {
      loaded: m.loaded - t0,
      spawn: m.first_request - m.load,
      healthy: healthy - t0,
      home: seen.at - t0,
      longest: seen.longest,
      gaps: seen.gaps ?? [],
      js: jsBefore(requests, seen.paint || seen.at, WEB_DIST),
    };
    if (idle) {
      await sleep(Math.max(0, seen.at + IDLE_MS - Date.now()));
      Object.assign(out, treeMemory([p.pid]));
    }
    return out;
  } finally {
    await p.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

// The host's login-shell probe alone, as it makes it first.
function probe(home) {
  const t0 = performance.now();
  spawnSync(SHELL, ["-il", "-c", "env -0"], { env: { ...process.env, ...home.env }, stdio: "ignore" });
  return performance.now() - t0;
}

// The replies the host gave the page on its first start.
let recorded = [];

// The bare window and the stand-in at once, as the host runs its window and
// its sidecar; the start-up answer goes to the page once the stand-in is healthy.
async function floor(home, { idle = true } = {}) {
  const probeMs = probe(home);
  const t0 = Date.now();
  const run = await bareToHome(home, WEB_DIST, recorded);
  try {
    const out = {
      loaded: run.window.loaded() - t0,
      spawn: run.window.spawn(),
      healthy: run.healthy - t0,
      home: run.seen.at - t0,
      longest: run.seen.longest,
      probe: probeMs,
    };
    if (idle) {
      await sleep(Math.max(0, run.seen.at + IDLE_MS - Date.now()));
      Object.assign(out, treeMemory([run.window.pid, run.sidecar.pid]));
    }
    return out;
  } finally {
    await run.stop();
  }
}

// The bare window on a static page with the elements the home watch waits
// for: start -> that page painted, in ms.
const STATIC_PAGE = `<!doctype html><html><body><main data-component="home"><h1>Home</h1>
<button data-slot="sidebar-open-project">Open project</button></main></body></html>`;
async function staticPage(home, dist) {
  const t0 = Date.now();
  const w = bareWindow(home, dist, []);
  try {
    return (await w.home()).at - t0;
  } finally {
    await w.stop();
  }
}

// The interface built with every locale but English emptied: what an
// English-only build fetches before its first paint, loaded by the bare window.
async function englishOnlyJs(home) {
  const { build } = await import(pathToFileURL(createRequire(join(WEB, "package.json")).resolve("vite")).href);
  const dist = mkdtempSync(join(tmpdir(), "halvi-startup-en-"));
  try {
    await build({
      root: WEB,
      logLevel: "error",
      build: { outDir: dist, emptyOutDir: true },
      plugins: [
        {
          name: "bench-english-only",
          enforce: "pre",
          load(id) {
            return /\/i18n\/dictionaries\/(?!en\/)[^/]+\/[^/]+\.json$/.test(id) ? "{}" : null;
          },
        },
      ],
    });
    const sizes = [];
    for (let i = 0; i < 3; i++) {
      const dir = mkdtempSync(join(home.home, "en-"));
      const requests = join(dir, "requests");
      const run = await bareToHome(home, dist, recorded, { requests });
      try {
        // Its (emptied) locale chunks are not what an English-only build fetches.
        const js = jsBefore(requests, run.seen.paint || run.seen.at, dist);
        sizes.push(sum(Object.fromEntries(Object.entries(js).filter(([path]) => !path.includes("/locale-")))));
      } finally {
        await run.stop();
        rmSync(dir, { recursive: true, force: true });
      }
    }
    return median(sizes);
  } finally {
    rmSync(dist, { recursive: true, force: true });
  }
}

const hostHome = makeHome();
const floorHome = makeHome();
const staticHome = makeHome();
const staticDist = mkdtempSync(join(tmpdir(), "halvi-startup-static-"));
writeFileSync(join(staticDist, "index.html"), STATIC_PAGE);
try {
  // Uncounted: the host's first start gives the replies the floor answers
  // with, and each side's warm-up leaves it its database and data directories.
  storeLocale(hostHome);
  storeLocale(floorHome);
  recorded = await recordFirstStart({ ...process.env, ...hostHome.env });
  await host(hostHome, { idle: false });
  await floor(floorHome, { idle: false });
  await staticPage(staticHome, staticDist);

  // The three sides in a rotating order, so none always starts first or after the same one.
  const runs = { path: [], floor: [], static: [] };
  const sides = [
    (r) => host(hostHome, { idle: r < MEMORY_ROUNDS }).then((x) => runs.path.push(x)),
    (r) => floor(floorHome, { idle: r < MEMORY_ROUNDS }).then((x) => runs.floor.push(x)),
    () => staticPage(staticHome, staticDist).then((x) => runs.static.push(x)),
  ];
  for (let r = 0; r < RUNS; r++) for (let k = 0; k < 3; k++) await sides[(r + k) % 3](r);

  console.log(`locale ${LOCALE}; the floor gives ${recorded.length} replies as the host did; ${RUNS} rounds`);
  const rows = [
    ["start -> libraries loaded", "loaded", undefined],
    ["web view load -> first page request (web process start)", "spawn", undefined],
    ["start -> healthy sidecar", "healthy", undefined],
    ["cold start -> interactive home, existing database", "home", 1.05],
  ];
  for (const [name, key, goal] of rows)
    reportPaired(
      name,
      runs.path.map((r) => r[key]),
      runs.floor.map((r) => r[key]),
      { goal, digits: 0 },
    );
  const still = runs.static;
  console.log(
    `  beside it, the bare window's start -> a static page painted: ${median(still).toFixed(0)} ms ` +
      `(${Math.min(...still).toFixed(0)}-${Math.max(...still).toFixed(0)}), the window and web process alone`,
  );
  for (const [name, key] of [
    [`idle summed PSS 30 s after home (${Math.min(RUNS, MEMORY_ROUNDS)} rounds)`, "pss"],
    [`idle summed USS 30 s after home (${Math.min(RUNS, MEMORY_ROUNDS)} rounds)`, "uss"],
  ]) {
    const pick = (side) => side.slice(0, MEMORY_ROUNDS).map((r) => r[key] / 1024);
    report(name, pick(runs.path), pick(runs.floor), { unit: "MiB", goal: 1.1, digits: 1 });
  }
  const longest = runs.path.map((r) => r.longest);
  console.log(
    `longest task before the home screen: host ${median(longest).toFixed(1)} ms (${Math.min(...longest).toFixed(1)}-${Math.max(...longest).toFixed(1)}), ` +
      `bare window ${median(runs.floor.map((r) => r.longest)).toFixed(1)} ms (goal <= 40 ms)`,
  );
  // Where the long tasks fall, from document start (resource timing names
  // no script of the app's scheme, so their arrival cannot be set beside it).
  const lastRun = runs.path[runs.path.length - 1];
  console.log(
    `  host's stretches over 15 ms (start+length, ms): ${lastRun.gaps.map(([s, d]) => `${s}+${d}`).join(", ")}`,
  );
  console.log(`login-shell probe (${SHELL} -il -c 'env -0') ${median(runs.floor.map((r) => r.probe)).toFixed(1)} ms`);

  // The JS before the first paint, against the English-only build plus the shown locale's chunk.
  const fetched = runs.path.map((r) => r.js);
  // The shown locale's chunk as built, whether or not it came before the paint.
  const assets = join(WEB_DIST, "assets");
  const own =
    LOCALE === "en"
      ? 0
      : sum(
          Object.fromEntries(
            readdirSync(assets)
              .filter((f) => f.startsWith(`locale-${LOCALE}-`) && f.endsWith(".js"))
              .map((f) => [f, statSync(join(assets, f)).size]),
          ),
        );
  const english = await englishOnlyJs(floorHome);
  const bytes = fetched.map(sum);
  report(
    `JS fetched before the first paint vs the English-only build (${english} B) + the ${LOCALE} chunk (${own} B)`,
    bytes,
    [english + own],
    { unit: "B", digits: 0, goal: 1.1, floorName: "English-only + chunk", budget: true },
  );
  const last = fetched[fetched.length - 1];
  for (const [path, size] of Object.entries(last).sort((a, b) => b[1] - a[1]))
    console.log(`  ${path.padEnd(48)} ${String(size).padStart(9)} B`);
} finally {
  hostHome.cleanup();
  floorHome.cleanup();
  staticHome.cleanup();
  rmSync(staticDist, { recursive: true, force: true });
}
