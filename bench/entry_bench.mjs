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
import { BARE, MARKS_LIB, marks } from "./marks.mjs";
import { BUILD, HOST, makeHome, waitFor } from "../tools/e2e/harness.mjs";

const WEB_DIST = join(BUILD, "web-dist");
const RUNS = Number(process.argv[2] ?? 5);
const LIMIT = 60000;

// Start → "loading-window-complete" read from the page, in ms.
async function coldStart(bin, args) {
  const home = makeHome();
  const file = join(home.home, "marks");
  rmSync(file, { force: true });
  const t0 = Date.now();
  const child = spawn(bin, args, {
    env: { ...process.env, ...home.env, LD_PRELOAD: MARKS_LIB, HALVI_BENCH_MARKS: file },
    stdio: "ignore",
  });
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

// What the host served to the main window by the time loading completed and
// the screens it mounts had a moment to load (WebKit keeps no resource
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
    HALVI_BENCH_REQUESTS: requests,
  };
  const child = spawn(HOST, [], { env, stdio: "ignore" });
  const exited = new Promise((r) => child.once("exit", r));
  try {
    await waitFor(() => marks(file).complete, "loading completion", LIMIT);
    await new Promise((r) => setTimeout(r, 1500));
    const urls = existsSync(requests) ? readFileSync(requests, "utf8").trim().split("\n") : [];
    return [
      ...new Set(
        urls
          .map((u) => new URL(u))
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
console.log(
  `start -> loading-window-complete: host ${h.toFixed(0)} ms, bare window ${f.toFixed(0)} ms, ratio ${(h / f).toFixed(2)}x (goal <= 1.3x), medians of ${RUNS} runs`,
);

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
