// Starts the real halvi-desktop through WebKitWebDriver and hands the test
// a WebDriver session on its main window. Run inside xvfb-run and
// dbus-run-session (see tools/e2e/run).
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { Builder } = require("selenium-webdriver");

export const BUILD = process.env.HALVI_BUILD_DIR ?? new URL("../../build", import.meta.url).pathname;
export const HOST = join(BUILD, "host", "halvi-desktop");

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

async function waitFor(check, what, limitMs = 30000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch {}
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** A fresh user: temporary HOME and XDG directories. */
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), "halvi-e2e-"));
  for (const d of [".config", ".local/share", ".cache"]) mkdirSync(join(home, d), { recursive: true });
  return {
    home,
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local/share"),
      XDG_CACHE_HOME: join(home, ".cache"),
    },
    // Best effort: WebKit's helper processes may still be writing caches.
    cleanup: () => {
      try {
        rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      } catch {}
    },
  };
}

// A signalled host whose page never answers quits after 12 s (the close
// handshake's own fallback is 8 s); a sanitized one takes a little longer.
const HOST_END_MS = 20000;

/** Whether a process runs: neither gone nor a zombie its parent has not reaped yet. */
export function alive(pid) {
  try {
    const state = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ").at(-1)[0];
    return state !== "Z" && state !== "X";
  } catch {
    return false;
  }
}

const childrenOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
};

const signal = (pid, name) => {
  try {
    process.kill(pid, name);
  } catch {}
};

/**
 * Launches the host under WebKitWebDriver. Answers { driver, stop, log }.
 * `env` is added to the host's environment (the driver passes its own on);
 * `binary` is the host program, the build tree's by default.
 */
export async function launch({ env = {}, args = [], binary = HOST } = {}) {
  const port = await freePort();
  const log = [];
  const driverProc = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, ...env, HALVI_WEBVIEW_AUTOMATION: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  driverProc.stdout.on("data", (d) => log.push(String(d)));
  driverProc.stderr.on("data", (d) => log.push(String(d)));
  // Ends the host the way a desktop session does, with a signal: its close
  // handshake and exit steps run, where ending the WebDriver session would
  // kill it outright. The next launch must not find it still holding the
  // single-instance name, or it would hand its arguments over and never start.
  const end = async () => {
    const hosts = childrenOf(driverProc.pid);
    for (const pid of hosts) signal(pid, "SIGTERM");
    let hostEnded = true;
    try {
      await waitFor(() => !hosts.some(alive), "the host to end", HOST_END_MS);
    } catch {
      hostEnded = false;
      for (const pid of hosts) signal(pid, "SIGKILL");
    }
    driverProc.kill("SIGTERM");
    if (driverProc.exitCode === null && driverProc.signalCode === null) await once(driverProc, "exit");
    // The host's helper processes inherit these pipes and may linger a
    // moment; the test must not wait for them.
    driverProc.stdout.destroy();
    driverProc.stderr.destroy();
    if (!hostEnded) throw new Error(`the host did not end within ${HOST_END_MS} ms of SIGTERM:\n${log.join("")}`);
  };
  // A test may end the host itself before its helper's own stop.
  let ending;
  const stop = () => (ending ??= end());
  const url = `http://127.0.0.1:${port}`;
  let driver;
  try {
    await waitFor(async () => (await fetch(`${url}/status`)).ok, "WebKitWebDriver");
    const caps = { browserName: "Halvi", "webkitgtk:browserOptions": { binary, args } };
    driver = await new Builder().usingServer(url).withCapabilities(caps).build();
    await waitFor(async () => (await driver.executeScript("return document.readyState")) === "complete", "page load");
  } catch (e) {
    await stop().catch(() => {});
    throw new Error(`could not start the host: ${e.message}\n${log.join("")}`);
  }
  return { driver, stop, log };
}

/** Calls a host command from the page; answers {ok} or {err}. */
export async function invoke(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__HALVI_IPC__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err }));`,
    cmd,
    args,
  );
}

export { waitFor };

/** Runs fn(app, user) against a host started for a fresh user, then stops it. */
export async function withHost(fn, user = makeHome()) {
  const app = await launch({ env: user.env });
  try {
    return await fn(app, user);
  } finally {
    await app.stop();
    user.cleanup();
  }
}

/** Runs fn(url) with a local HTTP server answering through `handler`. */
export async function withHttpServer(handler, fn) {
  const { createServer } = await import("node:http");
  const server = createServer(handler);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  try {
    return await fn(`http://127.0.0.1:${server.address().port}`);
  } finally {
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  }
}
