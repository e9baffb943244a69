// What the whole-process benchmarks share: the two bench targets (the bare
// window and the marks library preloaded into the programs under test),
// reading the marks the library wrote, the stand-in started as the host
// starts its sidecar, and the bare window answering the page as the host did
// on a first start (recorded by recordFirstStart), so that both programs
// reach the same interactive home screen.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { BUILD, HOST, freePort, waitFor } from "../tools/e2e/harness.mjs";

// HALVI_BENCH_BUILD: the build with the two bench targets (default build-bench/).
export const BENCH = process.env.HALVI_BENCH_BUILD ?? new URL("../build-bench", import.meta.url).pathname;
export const MARKS_LIB = join(BENCH, "bench", "libhalvi_startup_marks.so");
export const BARE = join(BENCH, "bench", "halvi_bare_window");
const STANDIN = join(BUILD, "sidecars", "halvi-cli-x86_64-unknown-linux-gnu");
const SHELL = process.env.SHELL || "/bin/sh";
const HEALTH_INTERVAL = 100;
// A first start waits for the sidecar's database as the host does: its
// migration's done line, or the file looked for at once and then every
// 150 ms, for at most 4 s.
const DB_POLL = 150;
const DB_WAIT = 4000;
export const LIMIT = 60000;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The marks of one run: name → wall-clock ms. */
export function marks(file) {
  if (!existsSync(file)) return {};
  return Object.fromEntries(
    readFileSync(file, "utf8")
      .trim()
      .split("\n")
      .map((l) => l.split(" "))
      .map(([k, v]) => [k, Number(v)]),
  );
}

/** Starts a program; answers its pid, stdin, output so far and a stop function. */
export function start(bin, args, env, stdin = "ignore") {
  const child = spawn(bin, args, { env, stdio: [stdin, "pipe", "pipe"] });
  let out = "";
  const watchers = new Set();
  const take = (d) => {
    out += d;
    for (const watcher of watchers) watcher();
  };
  child.stdout.on("data", take);
  child.stderr.on("data", take);
  const exited = new Promise((r) => child.once("exit", r));
  return {
    pid: child.pid,
    stdin: child.stdin,
    output: () => out,
    /** Calls fn on each piece of output; answers the function that stops it. */
    watch: (fn) => {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

/** What the home-screen watch reported (wall-clock ms: at, paint; longest task in ms), once it has. */
export function homeReport(file) {
  if (!existsSync(file)) return undefined;
  for (const line of readFileSync(file, "utf8").trim().split("\n")) {
    const m = JSON.parse(line.slice(line.indexOf("{")));
    if (m.cmd === "bench_home") return m.args;
  }
  return undefined;
}

// The command whose answer holds the sidecar's address.
const STARTUP_ANSWER = "await_initialization";
// A stream's reads: each recorded reply is given once, then later reads wait
// as on an idle stream (the last chunk again and again would be an endless stream).
const READ_ONCE = ["plugin:http|fetch_read_body"];

/**
 * Runs halvi-desktop with `env` (a fresh home's, for a first start) to its
 * interactive home screen; answers the replies it gave the page until then,
 * in order, each as [command, reply].
 */
export async function recordFirstStart(env) {
  const dir = mkdtempSync(join(env.HOME, "record-"));
  const [answers, page] = [join(dir, "answers"), join(dir, "page")];
  const p = start(HOST, [], {
    ...env,
    LD_PRELOAD: MARKS_LIB,
    HALVI_BENCH_ANSWERS: answers,
    HALVI_BENCH_HOME: "1",
    HALVI_BENCH_PAGE: page,
  });
  try {
    await waitFor(() => homeReport(page), "the host's home screen", LIMIT);
  } finally {
    await p.stop();
  }
  const lines = readFileSync(answers, "utf8").trim().split("\n");
  rmSync(dir, { recursive: true, force: true });
  const recorded = lines.map((l) => [l.slice(0, l.indexOf("\t")), l.slice(l.indexOf("\t") + 1)]);
  const home = recorded.findIndex(([cmd]) => cmd === "bench_home");
  if (home >= 0) recorded.length = home;
  if (!recorded.some(([cmd]) => cmd === STARTUP_ANSWER)) throw new Error("the host gave no start-up answer");
  return recorded;
}

/**
 * The bare window on `dist`, given `recorded` answers but the start-up one,
 * which serve(server) gives once the caller's sidecar is up (the host's
 * answer pointing at that server). `env` is added to the window's; with
 * `requests`, the paths it serves are logged there with their times.
 */
export function bareWindow(home, dist, recorded, { env = {}, requests } = {}) {
  const dir = mkdtempSync(join(home.home, "bare-"));
  const file = join(dir, "marks");
  const page = join(dir, "page");
  const p = start(
    BARE,
    [dist],
    {
      ...process.env,
      ...home.env,
      ...env,
      LD_PRELOAD: MARKS_LIB,
      HALVI_BENCH_MARKS: file,
      HALVI_BENCH_HOME: "1",
      HALVI_BENCH_PAGE: page,
      ...(requests ? { HALVI_BENCH_REQUESTS: requests } : {}),
    },
    "pipe",
  );
  for (const [cmd, reply] of recorded) if (cmd !== STARTUP_ANSWER) p.stdin.write(`${cmd}\t${reply}\n`);
  for (const cmd of READ_ONCE) p.stdin.write(`${cmd}\t\n`);
  return {
    pid: p.pid,
    page,
    serve: (server) => {
      const reply = JSON.parse(recorded.find(([cmd]) => cmd === STARTUP_ANSWER)[1]);
      reply.ok = { ...reply.ok, ...server };
      p.stdin.write(`${STARTUP_ANSWER}\t${JSON.stringify(reply)}\n`);
    },
    home: () => waitFor(() => homeReport(page), "the bare window's home screen", LIMIT),
    loaded: () => marks(file).loaded,
    spawn: () => marks(file).first_request - marks(file).load,
    stop: async () => {
      await p.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const quote = (s) => `'${s.replaceAll("'", `'"'"'`)}'`;

/**
 * The stand-in started as the host starts it: the login shell runs the
 * command line with the host's exported variables in front, in its own
 * directories under `home` (where an earlier run left the database).
 * ready() polls its health as the host does and, on a first start (no
 * database yet), waits for the database as the host does meanwhile; it
 * answers when both are over.
 */
export async function standin(home) {
  const port = await freePort();
  const password = randomBytes(16).toString("hex");
  const data = join(home.home, "sidecar-data") + "/";
  const db = join(data, "halvi", "halvi.db");
  const firstStart = !existsSync(db);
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
  const url = `http://127.0.0.1:${port}`;
  const auth = "Basic " + Buffer.from(`halvi:${password}`).toString("base64");
  const healthy = async () => {
    try {
      return (await fetch(`${url}/global/health`, { headers: { authorization: auth } })).ok;
    } catch {
      return false;
    }
  };
  const migrated = () =>
    new Promise((resolve) => {
      if (!firstStart) return resolve();
      let poll;
      const end = () => {
        clearTimeout(poll);
        clearTimeout(bound);
        unwatch();
        resolve();
      };
      const unwatch = p.watch(() => p.output().includes("sqlite-migration:done") && end());
      const bound = setTimeout(end, DB_WAIT);
      const look = () => (existsSync(db) ? end() : (poll = setTimeout(look, DB_POLL)));
      look();
    });
  return {
    pid: p.pid,
    server: { url, username: "halvi", password },
    ready: async () => {
      const database = migrated();
      const deadline = Date.now() + LIMIT;
      while (!(await healthy())) {
        if (Date.now() > deadline) throw new Error("stand-in never became healthy");
        await sleep(HEALTH_INTERVAL);
      }
      await database;
      return Date.now();
    },
    stop: p.stop,
  };
}

/** The bare window on `dist` and a stand-in at once, as the host runs its window and sidecar, to the home screen. */
export async function bareToHome(home, dist, recorded, options) {
  const w = bareWindow(home, dist, recorded, options);
  const s = await standin(home);
  try {
    const healthy = await s.ready();
    w.serve(s.server);
    return { window: w, sidecar: s, healthy, seen: await w.home(), stop: () => Promise.all([w.stop(), s.stop()]) };
  } catch (e) {
    await Promise.all([w.stop(), s.stop()]);
    throw e;
  }
}
