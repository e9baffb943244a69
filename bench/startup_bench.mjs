// Whole-process start-up timings of halvi-desktop against their floors, in
// one run on one machine. Marks come from bench/startup_marks.cpp, preloaded
// into both window programs (first page IPC call answered; "done" phase sent).
//
//   ninja -C build-bench halvi_bare_window halvi_startup_marks
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/startup_bench.mjs [runs]
//
// HALVI_BUILD_DIR: the build with host/halvi-desktop, web-dist and sidecars
// (default build/); HALVI_BENCH_BUILD: the one with the two bench targets
// (default build-bench/). Prints medians and ratios (host / floor).
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { BARE, MARKS_LIB, marks } from "./marks.mjs";
import { BUILD, HOST, freePort, makeHome, waitFor } from "../tools/e2e/harness.mjs";

const STANDIN = join(BUILD, "sidecars", "halvi-cli-x86_64-unknown-linux-gnu");
const WEB_DIST = join(BUILD, "web-dist");
const RUNS = Number(process.argv[2] ?? 5);

function start(bin, args, env) {
  const child = spawn(bin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const exited = new Promise((r) => child.once("exit", r));
  return {
    output: () => out,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

const LIMIT = 60000;

// halvi-desktop as users start it: first IPC, healthy sidecar, done phase.
async function host() {
  const home = makeHome();
  const file = join(home.home, "marks");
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
    return { firstIpc: m.first_ipc - t0, healthy: healthy - t0, done: m.done - t0 };
  } finally {
    await p.stop();
    home.cleanup();
  }
}

async function bareWindow(home) {
  const file = join(home.home, "marks-bare");
  rmSync(file, { force: true });
  const p = start(BARE, [WEB_DIST], { ...process.env, ...home.env, LD_PRELOAD: MARKS_LIB, HALVI_BENCH_MARKS: file });
  return {
    ready: () => waitFor(() => marks(file).first_ipc, "bare window first IPC", LIMIT),
    stop: p.stop,
  };
}

// The stand-in started directly with the host's arguments, polled until healthy.
async function standin(home) {
  const port = await freePort();
  const password = randomBytes(16).toString("hex");
  const args = ["--print-logs", "--log-level", "WARN", "serve", "--hostname", "127.0.0.1", "--port", String(port)];
  const p = start(STANDIN, args, {
    ...process.env,
    ...home.env,
    OSTRAPOD_SERVER_USERNAME: "halvi",
    OSTRAPOD_SERVER_PASSWORD: password,
  });
  const auth = "Basic " + Buffer.from(`halvi:${password}`).toString("base64");
  return {
    ready: () =>
      waitFor(
        async () =>
          (await fetch(`http://127.0.0.1:${port}/global/health`, { headers: { authorization: auth } })).ok &&
          Date.now(),
        "stand-in health",
        LIMIT,
      ),
    stop: p.stop,
  };
}

async function floor() {
  const home = makeHome();
  try {
    let t0 = Date.now();
    const w = await bareWindow(home);
    const firstIpc = (await w.ready()) - t0;
    await w.stop();
    t0 = Date.now();
    const s = await standin(home);
    const healthy = (await s.ready()) - t0;
    await s.stop();
    // Both at once, as the host runs them.
    rmSync(join(home.home, ".local/share"), { recursive: true, force: true });
    t0 = Date.now();
    const [w2, s2] = [await bareWindow(home), await standin(home)];
    const [a, b] = await Promise.all([w2.ready(), s2.ready()]);
    await Promise.all([w2.stop(), s2.stop()]);
    return { firstIpc, healthy, done: Math.max(a, b) - t0 };
  } finally {
    home.cleanup();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const hosts = [];
const floors = [];
for (let i = 0; i < RUNS; i++) {
  // Alternate so neither side always gets the warmer caches.
  if (i % 2 === 0) {
    hosts.push(await host());
    floors.push(await floor());
  } else {
    floors.push(await floor());
    hosts.push(await host());
  }
}

const rows = [
  ["start -> first page IPC call", "firstIpc", 1.3, "bare window, same page"],
  ["start -> healthy sidecar", "healthy", null, "stand-in started directly"],
  ["start -> done phase", "done", null, "bare window + stand-in health"],
];
console.log(`${"measure".padEnd(30)} ${"host ms".padStart(9)} ${"floor ms".padStart(9)} ${"ratio".padStart(7)}  floor`);
for (const [name, key, goal, what] of rows) {
  const h = median(hosts.map((r) => r[key]));
  const f = median(floors.map((r) => r[key]));
  const ratio = `${(h / f).toFixed(2)}x`;
  console.log(
    `${name.padEnd(30)} ${h.toFixed(0).padStart(9)} ${f.toFixed(0).padStart(9)} ${ratio.padStart(7)}  ${what}${goal ? ` (goal <= ${goal}x)` : ""}`,
  );
}
console.log(`medians of ${RUNS} runs`);
