// Without a reachable session bus every launch is a first instance: a second
// launch on the same data must not run beside the first (two writers of every
// store). It ends with a message naming the holder, the first goes on, and
// once the first has ended the next launch starts. What the host writes is
// private even under a permissive umask.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { HOST, invoke, makeHome, waitFor } from "./harness.mjs";
import { APP_ID, oneStart } from "./app-life.mjs";

const mode = (path) => statSync(path).mode & 0o777;

// Starts the host as a desktop would; `ended` settles when it exits.
function launchBare(env) {
  const child = spawn(HOST, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  const out = { code: undefined, stderr: "" };
  child.stderr.on("data", (d) => (out.stderr += d));
  const ended = new Promise((resolve) =>
    child.once("exit", (code, signal) => resolve(Object.assign(out, { code: code ?? signal }))),
  );
  return { child, out, ended };
}

test("a second launch without a session bus does not run on the same data", async () => {
  const user = makeHome();
  const runtime = mkdtempSync(join(tmpdir(), "halvi-run-"));
  const env = {
    ...user.env,
    DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/halvi-no-bus",
    XDG_RUNTIME_DIR: runtime,
  };
  const data = join(user.env.XDG_DATA_HOME, APP_ID);
  const logs = () => readdirSync(join(data, "logs"));
  const umask = process.umask(0);
  try {
    await oneStart(user, env, async ({ driver }) => {
      const started = logs();
      // A second host that runs writes its own log file before anything else.
      const second = launchBare({ ...process.env, ...env });
      try {
        await waitFor(
          () => second.out.code !== undefined || logs().length > started.length,
          "the second launch to end or to start",
          30000,
        );
      } finally {
        if (second.out.code === undefined) second.child.kill("SIGTERM");
        await second.ended;
      }
      assert.deepEqual(logs(), started, "the second launch ran beside the first");
      assert.equal(second.out.code, 1, second.out.stderr);

      const locks = readdirSync(runtime).filter((name) => name.endsWith(".lock"));
      assert.equal(locks.length, 1, locks.join(" "));
      const [lock] = locks;
      assert.match(lock, new RegExp(`^${APP_ID.replaceAll(".", "\\.")}-[0-9a-f]{16}\\.lock$`));
      const holder = Number(readFileSync(join(runtime, lock), "utf8"));
      assert.equal(readlinkSync(`/proc/${holder}/exe`), realpathSync(HOST));
      assert.equal(mode(join(runtime, lock)), 0o600);
      assert.match(
        second.out.stderr,
        new RegExp(`Another instance is already running on the data in ${data} \\(process ${holder}\\)`),
      );
      assert.ok(second.out.stderr.includes(join(runtime, lock)), second.out.stderr);

      // The first still answers, and writes its settings store privately.
      const url = "http://user:secret@127.0.0.1:1";
      assert.deepEqual(await invoke(driver, "set_default_server_url", { url }), { ok: null });
      assert.deepEqual(await invoke(driver, "get_default_server_url"), { ok: url });
      assert.equal(mode(join(data, "halvi.settings.dat")), 0o600);
      assert.equal(mode(join(data, ".halvi.settings.dat.last-good")), 0o600);
    });
    // The window state is written as the host ends.
    assert.equal(mode(data), 0o700);
    assert.equal(mode(join(user.env.XDG_CONFIG_HOME, APP_ID)), 0o700);
    assert.equal(mode(join(user.env.XDG_CONFIG_HOME, APP_ID, ".window-state.json")), 0o600);

    // The lock went with its holder; the file it leaves stops nobody.
    await oneStart(user, env, async ({ driver }) => {
      assert.deepEqual(await invoke(driver, "get_default_server_url"), { ok: "http://user:secret@127.0.0.1:1" });
    });
  } finally {
    process.umask(umask);
    rmSync(runtime, { recursive: true, force: true });
    user.cleanup();
  }
});
