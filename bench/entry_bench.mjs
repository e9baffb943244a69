// The web entry's cost: cold start until the interactive home screen (see
// bench/startup_marks.cpp), against the bare WebKitGTK window loading the
// same built bundle and answering the page's calls as the host did on its
// first start, with a stand-in started beside it as the host starts its
// sidecar and the start-up answer given once the stand-in is healthy and
// its new database is there, waited for as the host waits on a first start
// (bench/marks.mjs), so both reach the same screen; the sides
// alternate and a floor slower than its path is reported as broken
// (bench/floor_check.mjs). Then the bytes that the first load of the main
// window fetches.
//
//   ninja -C build-bench halvi_bare_window halvi_startup_marks
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/entry_bench.mjs [runs]
//
// HALVI_BUILD_DIR: the build with host/halvi-desktop and web-dist (default
// build/); HALVI_BENCH_BUILD: the one with the two bench targets (default
// build-bench/).
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { alternate, report } from "./floor_check.mjs";
import { LIMIT, MARKS_LIB, bareToHome, homeReport, recordFirstStart } from "./marks.mjs";
import { BUILD, HOST, makeHome, waitFor } from "../tools/e2e/harness.mjs";

const WEB_DIST = join(BUILD, "web-dist");
const RUNS = Number(process.argv[2] ?? 5);

// Start → the host's interactive home screen, in ms, on a first start.
async function hostStart() {
  const home = makeHome();
  const page = join(home.home, "page");
  const t0 = Date.now();
  const child = spawn(HOST, [], {
    env: { ...process.env, ...home.env, LD_PRELOAD: MARKS_LIB, HALVI_BENCH_HOME: "1", HALVI_BENCH_PAGE: page },
    stdio: "ignore",
  });
  const exited = new Promise((r) => child.once("exit", r));
  try {
    return (await waitFor(() => homeReport(page), "the host's home screen", LIMIT)).at - t0;
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
    home.cleanup();
  }
}

// The same for the bare window and its stand-in.
async function floorStart(recorded) {
  const home = makeHome();
  const t0 = Date.now();
  try {
    const run = await bareToHome(home, WEB_DIST, recorded);
    await run.stop();
    return run.seen.at - t0;
  } finally {
    home.cleanup();
  }
}

// What the host served to the main window by the time the home screen was
// interactive and the screens it mounts had a moment to load (WebKit keeps no resource
// timings for a custom scheme, so the host's scheme handler is watched).
async function firstLoadFiles() {
  const home = makeHome();
  const file = join(home.home, "marks");
  const requests = join(home.home, "requests");
  const env = {
    ...process.env,
    ...home.env,
    LD_PRELOAD: MARKS_LIB,
    HALVI_BENCH_MARKS: file,
    HALVI_BENCH_HOME: "1",
    HALVI_BENCH_PAGE: join(home.home, "page"),
    HALVI_BENCH_REQUESTS: requests,
  };
  const child = spawn(HOST, [], { env, stdio: "ignore" });
  const exited = new Promise((r) => child.once("exit", r));
  try {
    await waitFor(() => homeReport(join(home.home, "page")), "the home screen", LIMIT);
    await new Promise((r) => setTimeout(r, 1500));
    const urls = existsSync(requests) ? readFileSync(requests, "utf8").trim().split("\n") : [];
    return [
      ...new Set(
        urls
          .map((l) => new URL(l.slice(l.indexOf(" ") + 1)))
          .filter((u) => u.protocol === "halvi-app:")
          .map((u) => u.pathname),
      ),
    ];
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
    home.cleanup();
  }
}

const recordHome = makeHome();
const recorded = await recordFirstStart({ ...process.env, ...recordHome.env });
recordHome.cleanup();
const runs = await alternate(RUNS, hostStart, () => floorStart(recorded));
report("start -> interactive home screen, first start, host against the bare window", runs.path, runs.floor, {
  digits: 0,
  goal: 1.3,
});

const files = await firstLoadFiles();
// The entry: the page and what it names itself (scripts, style sheets, module
// preloads); the rest is what the entry then loaded (lazy chunks, fonts).
const index = readFileSync(join(WEB_DIST, "index.html"), "utf8");
const named = new Set(["/", ...[...index.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1])]);
const groups = { entry: [0, 0], "loaded after": [0, 0] };
console.log(`\nfirst load of the main window (${files.length} files):`);
for (const path of files) {
  const file = join(WEB_DIST, path === "/" ? "index.html" : path);
  if (!existsSync(file)) continue;
  const body = readFileSync(file);
  const z = gzipSync(body, { level: 9 }).length;
  const group = groups[named.has(path) ? "entry" : "loaded after"];
  group[0] += body.length;
  group[1] += z;
  console.log(`  ${path.padEnd(56)} ${String(body.length).padStart(9)} B ${String(z).padStart(8)} B gzip`);
}
for (const [name, [raw, gz]] of Object.entries(groups))
  console.log(`  ${name.padEnd(56)} ${String(raw).padStart(9)} B ${String(gz).padStart(8)} B gzip`);
