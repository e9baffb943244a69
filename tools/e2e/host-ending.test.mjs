// However the host ends (its window closed, SIGTERM, SIGINT, SIGHUP, SIGKILL,
// a kill by its name), a running project goes with it, its grandchild and its
// port included, and so does the sidecar, whose own watch of the host is off
// here; on a close or a signal the page's last write is on disk.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, realpathSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { makeHome, invoke, waitFor, freePort, alive, HOST } from "./harness.mjs";
import { oneStart, requestClose, sidecarPids, hostRunning } from "./app-life.mjs";

const GLOBAL_FILE = (user) => join(user.env.XDG_DATA_HOME, "dev.halvi.desktop", "ostrapod.global.dat");

function procArgv(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
  } catch {
    return null;
  }
}

const pids = () =>
  readdirSync("/proc")
    .filter((d) => /^\d+$/.test(d))
    .map(Number);

/** Live (non-zombie) processes whose command line holds `token`. */
function processesWith(token) {
  return pids().filter((pid) => procArgv(pid)?.some((a) => a.includes(token)) && alive(pid));
}

const parentOf = (pid) => Number(readFileSync(`/proc/${pid}/stat`, "utf8").split(") ").at(-1).split(" ")[1]);

function nameOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return null;
  }
}

/** The host and every process below it, as /proc has them now. */
function treeOf(root) {
  const parents = [];
  for (const pid of pids()) {
    try {
      parents.push([pid, parentOf(pid)]);
    } catch {
      // ended meanwhile
    }
  }
  const tree = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of parents)
      if (!tree.has(pid) && tree.has(parent)) {
        tree.add(pid);
        grew = true;
      }
  }
  return [...tree];
}

/**
 * What `pkill -9 halvi-desktop` does, kept to this host's own tree so other
 * tests' hosts live on: SIGKILL, all at once, to every process whose name
 * holds the host's.
 */
function killByName(host) {
  const hit = treeOf(host).filter((pid) => nameOf(pid)?.includes("halvi-desktop"));
  for (const pid of hit) process.kill(pid, "SIGKILL");
  return hit;
}

/** The guards the host started (of the sidecar's group and the project's). */
const guardsOf = (host) => treeOf(host).filter((pid) => pid !== host && nameOf(pid) === "halvi-guard");

/**
 * The host process of this user (its HOME tells it from other tests' hosts):
 * the one whose parent is not a match too. Process ids wrap, so the lowest is
 * not it.
 */
function hostPid(user) {
  const exe = realpathSync(HOST);
  const matches = pids().filter((pid) => {
    try {
      if (realpathSync(`/proc/${pid}/exe`) !== exe) return false;
      return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${user.home}`);
    } catch {
      return false;
    }
  });
  return matches.find((pid) => {
    try {
      return !matches.includes(parentOf(pid));
    } catch {
      return false;
    }
  });
}

const portOpen = (port) =>
  new Promise((resolve) => {
    const s = connect(port, "127.0.0.1");
    s.once("connect", () => (s.destroy(), resolve(true)));
    s.once("error", () => resolve(false));
  });

const ENDINGS = [
  { name: "window close", end: (driver) => requestClose(driver), clean: true },
  { name: "SIGTERM", signal: "SIGTERM", clean: true },
  { name: "SIGINT", signal: "SIGINT", clean: true },
  { name: "SIGHUP", signal: "SIGHUP", clean: true },
  { name: "SIGKILL", signal: "SIGKILL", clean: false },
  {
    name: "pkill -9 halvi-desktop",
    end: (driver, app, host) => assert.ok(killByName(host).includes(host), "the host goes by its name"),
    clean: false,
  },
  // Every system test ends its host this way: the next launch must find it gone.
  { name: "the system tests' stop", end: (driver, app) => app.stop(), clean: true },
];

for (const ending of ENDINGS) {
  test(`a running project and its grandchild end with the host: ${ending.name}`, async () => {
    const user = makeHome();
    const project = join(user.home, "project");
    mkdirSync(project);
    const port = await freePort();
    const token = `e2e-grandchild-${process.pid}-${port}`;
    // The shell leaves a grandchild in the background and becomes the server.
    const command = `python3 -c 'import time; time.sleep(600)' ${token} & exec python3 -m http.server ${port} --bind 127.0.0.1`;
    let sidecarPort;
    try {
      await oneStart(user, { STANDIN_PARENT_WATCH: "off" }, async (app, { port: sp }) => {
        const { driver } = app;
        sidecarPort = sp;
        const started = await invoke(driver, "start_project_runtime", {
          directory: project,
          configuredCommand: command,
        });
        assert.equal(started.err, undefined, started.err);
        await waitFor(() => portOpen(port), "the project's port", 40000);
        assert.equal(processesWith(token).length, 1, "the grandchild runs");
        // A change the page has not saved yet: the exit path has to flush it.
        await driver.executeScript(
          `
          const t = window.__halviTest;
          const [, set] = t.persisted(t.Persist.global("e2e-ending"), t.createStore({ how: "" }), t.platform);
          set("how", arguments[0]);`,
          ending.name,
        );
        const pid = hostPid(user);
        assert.ok(pid, "the host's process");
        const sidecars = sidecarPids(sidecarPort);
        assert.equal(sidecars.length, 1, "the sidecar runs");
        const guards = guardsOf(pid);
        assert.equal(guards.length, 2, "a guard for the sidecar's group and one for the project's");
        if (ending.signal) process.kill(pid, ending.signal);
        else await ending.end(driver, app, pid);
        await waitFor(() => !alive(pid), "the host to end", 45000);
        // Judged from /proc before the harness's clean-up, which ends a
        // sidecar left behind by its id.
        await waitFor(
          async () =>
            !(await portOpen(port)) &&
            processesWith(token).length === 0 &&
            !(await portOpen(Number(sidecarPort))) &&
            sidecars.every((p) => !alive(p)) &&
            sidecarPids(sidecarPort).length === 0 &&
            guards.every((p) => !alive(p)),
          "the project, its grandchild, the sidecar and the guards to end",
          3000,
        );
      });
      if (ending.clean) {
        assert.equal(hostRunning(), false);
        assert.match(readFileSync(GLOBAL_FILE(user), "utf8"), new RegExp(`e2e-ending[\\s\\S]*${ending.name}`));
      }
    } finally {
      for (const pid of processesWith(token)) process.kill(pid, "SIGKILL");
      user.cleanup();
    }
  });
}
