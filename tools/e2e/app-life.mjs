// Helpers for tests that follow the host through its whole life: its
// connection data, its sidecar, closing its window and waiting for its end.
import { execFileSync, spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { BUILD, freePort, launch, waitFor } from "./harness.mjs";

export const APP_ID = "dev.halvi.desktop";
export const SIDECAR_NAME = "halvi-cli-x86_64-unknown-linux-gnu";

/** A stand-in server of the test's own beside the host's, asking for the given credentials. */
export async function startOtherServer(home, username, password) {
  const port = await freePort();
  const child = spawn(
    join(BUILD, "sidecars", SIDECAR_NAME),
    ["serve", "--hostname", "127.0.0.1", "--port", String(port)],
    {
      env: {
        PATH: process.env.PATH,
        HOME: home,
        OSTRAPOD_SERVER_USERNAME: username,
        OSTRAPOD_SERVER_PASSWORD: password,
        STANDIN_MIGRATION: "never",
      },
      stdio: ["ignore", "pipe", "inherit"],
    },
  );
  await new Promise((resolve) => child.stdout.on("data", (d) => String(d).includes("listening on") && resolve()));
  return { url: `http://127.0.0.1:${port}`, stop: () => child.kill("SIGTERM") };
}

/** One call on the session bus, as gdbus prints its answer. */
export const bus = (...args) => execFileSync("gdbus", ["call", "--session", ...args], { encoding: "utf8" });

/** One call of the bus daemon's own `method` (NameHasOwner, GetNameOwner, …). */
export const busDaemon = (method, ...args) =>
  bus(
    "--dest",
    "org.freedesktop.DBus",
    "--object-path",
    "/org/freedesktop/DBus",
    "--method",
    `org.freedesktop.DBus.${method}`,
    ...args,
  );

/** Whether a connection holds `name` on the session bus. */
export const nameHasOwner = (name) => busDaemon("NameHasOwner", name).includes("true");

/** The process id of the connection that holds `name` on the session bus. */
export const namePid = (name) => Number(busDaemon("GetConnectionUnixProcessID", name).match(/uint32 (\d+)/)[1]);

/** Whether an instance of the host holds its name on the session bus. */
export function hostRunning() {
  return nameHasOwner(APP_ID);
}

const isStandIn = (argv) => argv.some((a) => a.endsWith(SIDECAR_NAME));

/** Ids of sidecars (`isSidecar` judges a command line) serving on `port`; other tests may run their own. */
export function sidecarPids(port, isSidecar = isStandIn) {
  const pids = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    let argv;
    try {
      argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
    } catch {
      continue;
    }
    const at = argv.indexOf("--port");
    if (isSidecar(argv) && at > 0 && argv[at + 1] === String(port)) pids.push(Number(pid));
  }
  return pids;
}

/** The phases the page received and the connection data, once start-up is done. */
export async function startup(driver) {
  const seen = await waitFor(
    async () => {
      const s = await driver.executeScript(
        "const t = window.__halviTest; return t ? { phases: t.phases, url: t.sidecar?.url } : null",
      );
      return s?.phases.at(-1) === "done" && s.url ? s : null;
    },
    "the phases to reach done",
    40000,
  );
  const data = await driver.executeAsyncScript(`
    const done = arguments[0];
    const rt = window.__HALVI_IPC__;
    const id = rt.registerChannel(() => {});
    rt.invoke("await_initialization", { events: { __channel__: id } }).then(done, (err) => done({ err }));`);
  return { phases: seen.phases, pageUrl: seen.url, data };
}

/** Keeps the page's own close answer from running; counts the requests in window.__beforeClose. */
export async function holdCloseAnswer(driver) {
  await driver.executeScript(`
    window.__beforeClose = 0;
    window.addEventListener("halvi:before-close", (e) => {
      window.__beforeClose++;
      e.stopImmediatePropagation();
    }, { capture: true });`);
}

export const beforeCloseCount = (driver) => driver.executeScript("return window.__beforeClose");

/** Asks for the main window to close, like its title bar's button. */
// Started after the script returns: the window may be gone before the answer.
// A refused request is kept in window.__closeError.
export async function requestClose(driver) {
  await driver.executeScript(`setTimeout(() => window.__HALVI_IPC__.invoke("plugin:window|close", { label: "main" })
    .catch((e) => (window.__closeError = String(e))), 0)`);
}

/** Waits for the host to end (its window closed) and for its sidecar to be gone. */
export async function waitForExit(port, limitMs = 20000) {
  await waitFor(() => !hostRunning(), "the host to end", limitMs);
  if (port) await waitFor(() => sidecarPids(port).length === 0, "the sidecar to end", 5000);
}

/**
 * One start of the app for `user` (with the program's arguments `args`):
 * `fn(app, startupResult)` runs once start-up is done. The host is gone afterwards however `fn` ended; a sidecar left
 * behind is ended by its id.
 */
export async function oneStart(user, env, fn, { beforeDone, args } = {}) {
  const app = await launch({ env: { ...user.env, ...env }, args });
  let port;
  try {
    if (beforeDone) await beforeDone(app);
    const s = await startup(app.driver);
    port = new URL(s.data.url).port;
    return await fn(app, { ...s, port });
  } finally {
    await app.stop();
    if (port) for (const pid of sidecarPids(port)) process.kill(pid, "SIGKILL");
  }
}
