// Whole-process start-up timings and idle memory of halvi-desktop against
// floors that do the same unavoidable work, in one run on one machine.
// Marks come from bench/startup_marks.cpp, preloaded into both window
// programs (libraries loaded; first page IPC call answered; "done" phase
// sent; the web view's load and the first page request it makes, which time
// the web process start on its own); the library takes itself out of the
// environment, so no child process carries it.
//
//   ninja -C build-bench halvi_bare_window halvi_startup_marks
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/startup_bench.mjs [runs]
//
// Every side starts with an existing database and data directories: one
// uncounted warm-up run per side creates them. The sidecar floor starts the
// stand-in as the host must (the login shell's -l -c with the same command
// line) and polls its health every 100 ms as the host does; the login-shell
// probe the host makes first is timed on its own.
//
// HALVI_BUILD_DIR: the build with host/halvi-desktop, web-dist and sidecars
// (default build/); HALVI_BENCH_BUILD: the one with the two bench targets
// (default build-bench/). Prints medians and ratios (host / floor).
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { BARE, MARKS_LIB, marks } from "./marks.mjs";
import { BUILD, HOST, freePort, makeHome, waitFor } from "../tools/e2e/harness.mjs";

const STANDIN = join(BUILD, "sidecars", "halvi-cli-x86_64-unknown-linux-gnu");
const WEB_DIST = join(BUILD, "web-dist");
const RUNS = Number(process.argv[2] ?? 5);
const SHELL = process.env.SHELL || "/bin/sh";
const HEALTH_INTERVAL = 100;
// Idle: long enough after "done" for the page and the helpers to settle.
const IDLE_MS = 3000;

function start(bin, args, env) {
  const child = spawn(bin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const exited = new Promise((r) => child.once("exit", r));
  return {
    pid: child.pid,
    output: () => out,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

const LIMIT = 60000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Summed proportional set size (KiB) of `roots` and all their descendants.
function treePss(roots) {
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
  let kib = 0;
  const todo = [...roots];
  while (todo.length) {
    const pid = todo.pop();
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (m) kib += Number(m[1]);
    } catch {}
    todo.push(...(children.get(pid) ?? []));
  }
  return kib;
}

// halvi-desktop as users start it: first IPC, healthy sidecar, done phase,
// then its idle memory.
async function host(home) {
  const file = join(home.home, "marks");
  rmSync(file, { force: true });
  const t0 = Date.now();
  const p = start(HOST, [], { ...process.env, ...home.env, LD_PRELOAD: MARKS_LIB, HALVI_BENCH_MARKS: file });
  try {
    await waitFor(() => marks(file).done, "done phase", LIMIT);
    const m = marks(file);
    const line = p
      .output()
      .split("\n")
      .find((l) => l.includes("Sidecar health check OK"));
    const healthy = line ? Date.parse(line.split(" ")[0]) : NaN;
    await sleep(IDLE_MS);
    return {
      loaded: m.loaded - t0,
      firstIpc: m.first_ipc - t0,
      spawn: m.first_request - m.load,
      healthy: healthy - t0,
      done: m.done - t0,
      pss: treePss([p.pid]),
    };
  } finally {
    await p.stop();
  }
}

async function bareWindow(home) {
  const file = join(home.home, "marks-bare");
  rmSync(file, { force: true });
  const p = start(BARE, [WEB_DIST], { ...process.env, ...home.env, LD_PRELOAD: MARKS_LIB, HALVI_BENCH_MARKS: file });
  return {
    pid: p.pid,
    ready: () => waitFor(() => marks(file).first_ipc, "bare window first IPC", LIMIT),
    loaded: () => marks(file).loaded,
    spawn: () => marks(file).first_request - marks(file).load,
    stop: p.stop,
  };
}

const quote = (s) => `'${s.replaceAll("'", `'"'"'`)}'`;

// The stand-in started as the host starts it: the login shell runs the
// command line with the host's exported variables in front, in its own
// directories (where the warm-up left the database).
async function standin(home) {
  const port = await freePort();
  const password = randomBytes(16).toString("hex");
  const data = join(home.home, "sidecar-data") + "/";
  const exported = {
    OSTRAPOD_EXPERIMENTAL_ICON_DISCOVERY: "true",
    OSTRAPOD_EXPERIMENTAL_FILEWATCHER: "true",
    OSTRAPOD_CLIENT: "desktop",
    OSTRAPOD_DISABLE_CHANNEL_DB: "true",
    OSTRAPOD_DISABLE_HOME_CONFIG: "true",
    XDG_STATE_HOME: data,
    XDG_DATA_HOME: data,
    XDG_CONFIG_HOME: data,
    XDG_CACHE_HOME: data,
  };
  const prefix = Object.entries(exported)
    .map(([k, v]) => `${k}=${quote(v)}`)
    .join(" ");
  const args = `--print-logs --log-level WARN serve --hostname 127.0.0.1 --port ${port}`;
  const p = start(SHELL, ["-l", "-c", `${prefix} ${quote(STANDIN)} ${args}`], {
    ...process.env,
    ...home.env,
    OSTRAPOD_SERVER_USERNAME: "halvi",
    OSTRAPOD_SERVER_PASSWORD: password,
  });
  const auth = "Basic " + Buffer.from(`halvi:${password}`).toString("base64");
  const healthy = async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/global/health`, { headers: { authorization: auth } })).ok;
    } catch {
      return false;
    }
  };
  return {
    pid: p.pid,
    ready: async () => {
      const deadline = Date.now() + LIMIT;
      while (!(await healthy())) {
        if (Date.now() > deadline) throw new Error("stand-in never became healthy");
        await sleep(HEALTH_INTERVAL);
      }
      return Date.now();
    },
    stop: p.stop,
  };
}

// The host's login-shell probe alone, as it makes it first.
function probe(home) {
  const t0 = performance.now();
  spawnSync(SHELL, ["-il", "-c", "env -0"], { env: { ...process.env, ...home.env }, stdio: "ignore" });
  return performance.now() - t0;
}

async function floor(home) {
  let t0 = Date.now();
  const w = await bareWindow(home);
  const firstIpc = (await w.ready()) - t0;
  const loaded = w.loaded() - t0;
  const spawn = w.spawn();
  await w.stop();
  const probeMs = probe(home);
  t0 = Date.now();
  const s = await standin(home);
  const healthy = (await s.ready()) - t0;
  await s.stop();
  // Both at once, as the host runs them.
  t0 = Date.now();
  const [w2, s2] = [await bareWindow(home), await standin(home)];
  const [a, b] = await Promise.all([w2.ready(), s2.ready()]);
  const done = Math.max(a, b) - t0;
  await sleep(IDLE_MS);
  const pss = treePss([w2.pid, s2.pid]);
  await Promise.all([w2.stop(), s2.stop()]);
  return { loaded, firstIpc, spawn, healthy, done, pss, probe: probeMs };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const hostHome = makeHome();
const floorHome = makeHome();
try {
  // Uncounted: leaves each side its database and data directories.
  await host(hostHome);
  await floor(floorHome);

  const hosts = [];
  const floors = [];
  for (let i = 0; i < RUNS; i++) {
    // Alternate so neither side always gets the warmer caches.
    if (i % 2 === 0) {
      hosts.push(await host(hostHome));
      floors.push(await floor(floorHome));
    } else {
      floors.push(await floor(floorHome));
      hosts.push(await host(hostHome));
    }
  }

  const rows = [
    ["start -> libraries loaded", "loaded", "ms", "", "bare window"],
    ["start -> first page IPC call", "firstIpc", "ms", "1.3x", "bare window, same page"],
    ["web view load -> first page request", "spawn", "ms", "", "bare window (web process start)"],
    ["start -> healthy sidecar", "healthy", "ms", "1.5x + probe", "stand-in via the login shell, 100 ms polls"],
    ["start -> done, existing database", "done", "ms", "1.1x", "bare window + stand-in health at once"],
    ["idle memory, summed PSS", "pss", "MiB", "1.1x", "bare window + stand-in, all processes"],
  ];
  console.log(
    `${"measure".padEnd(36)} ${"host".padStart(9)} ${"floor".padStart(9)} ${"ratio".padStart(7)}  ${"goal".padEnd(13)} ${"spread host | floor".padEnd(25)} floor`,
  );
  for (const [name, key, unit, goal, what] of rows) {
    const scale = unit === "MiB" ? 1 / 1024 : 1;
    const digits = unit === "MiB" ? 1 : 0;
    const h = median(hosts.map((r) => r[key])) * scale;
    const f = median(floors.map((r) => r[key])) * scale;
    const ratio = `${(h / f).toFixed(2)}x`;
    const cell = (v) => `${v.toFixed(digits)} ${unit}`.padStart(9);
    // Lowest and highest run of each side: on a loaded machine the spread
    // says how far the medians can be trusted.
    const spread = (runs) => {
      const v = runs.map((r) => r[key] * scale);
      return `${Math.min(...v).toFixed(digits)}-${Math.max(...v).toFixed(digits)}`;
    };
    const spreads = `${spread(hosts)} | ${spread(floors)}`.padEnd(25);
    console.log(`${name.padEnd(36)} ${cell(h)} ${cell(f)} ${ratio.padStart(7)}  ${goal.padEnd(13)} ${spreads} ${what}`);
  }
  console.log(`login-shell probe (${SHELL} -il -c 'env -0') ${median(floors.map((r) => r.probe)).toFixed(1)} ms`);
  console.log(`medians of ${RUNS} runs`);
} finally {
  hostHome.cleanup();
  floorHome.cleanup();
}
