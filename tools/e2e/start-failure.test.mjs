// A start that cannot find the agent, as a user meets it: started from a
// desktop's menu (standard error not a terminal) the host shows the message
// in a dialog and ends with 101 once it is closed; started from a terminal
// it shows no dialog and ends with 101 at once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { HOST, makeHome, waitFor } from "./harness.mjs";

const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();
const dialogId = () => {
  try {
    return xdotool("search", "--onlyvisible", "--name", "^Halvi$").split("\n")[0] || null;
  } catch {
    return null;
  }
};
const windowTexts = () =>
  JSON.parse(
    execFileSync("/usr/bin/python3", [new URL("./window-texts.py", import.meta.url).pathname, "halvi-desktop"], {
      encoding: "utf8",
    }),
  );

// The accessibility bus and its registry, started (on the session bus's
// request) before the host, which then registers with them as it starts.
const accessibilityUp = () =>
  waitFor(() => {
    try {
      return Array.isArray(windowTexts());
    } catch {
      return false;
    }
  }, "the accessibility bus");

// The host alone in a directory of its own: no agent beside it, no APPDIR.
function lonelyHost() {
  const dir = mkdtempSync(join(tmpdir(), "halvi-noagent-"));
  const program = join(dir, "halvi-desktop");
  copyFileSync(HOST, program);
  chmodSync(program, 0o755);
  return { dir, program };
}

function environment(user) {
  const env = { ...process.env, ...user.env };
  delete env.APPDIR;
  delete env.OSTRAPOD_PORT;
  return env;
}

function ended(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode ?? child.signalCode);
    else child.once("exit", (code, signal) => resolve(code ?? signal));
  });
}

// The dialog closed by the user, or the host asked to quit by the session
// while it is shown: either way the failed start ends with 101.
const closings = [
  {
    name: "the Close button's key",
    close: (id) => {
      xdotool("windowfocus", "--sync", id);
      xdotool("key", "--clearmodifiers", "Return");
    },
  },
  { name: "SIGTERM", close: (id, child) => child.kill("SIGTERM") },
];

for (const closing of closings)
  test(`without an agent and without a terminal: a dialog names the missing agent; ${closing.name} ends with 101`, async () => {
    const user = makeHome();
    const { dir, program } = lonelyHost();
    await accessibilityUp();
    const child = spawn(program, [], { env: environment(user), stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    child.stdout.resume();
    try {
      const id = await waitFor(dialogId, "the start-failure dialog", 40000);
      const texts = await waitFor(() => {
        const t = windowTexts();
        return t.some((s) => s.includes("halvi-cli")) ? t : null;
      }, "the dialog's text");
      const text = texts.join("\n");
      assert.match(text, /Halvi could not start/);
      assert.ok(text.includes(`the agent halvi-cli was not found`), text);
      assert.ok(text.includes(join(dir, "halvi-cli")), `where it looked: ${text}`);
      assert.match(text, /APPDIR/);
      // On screen, whole, and large enough to read (the run's screen is 1600x1200).
      const g = Object.fromEntries(
        xdotool("getwindowgeometry", "--shell", id)
          .split("\n")
          .map((l) => l.split("="))
          .map(([k, v]) => [k, Number(v)]),
      );
      assert.ok(g.X >= 0 && g.Y >= 0 && g.X + g.WIDTH <= 1600 && g.Y + g.HEIGHT <= 1200, JSON.stringify(g));
      assert.ok(g.WIDTH >= 200 && g.HEIGHT >= 80, JSON.stringify(g));
      // The host waits for the user: it is still there while the dialog is.
      assert.equal(child.exitCode, null);

      closing.close(id, child);
      assert.equal(await ended(child), 101, stderr);
      assert.match(stderr, /Failed to spawn CLI: the agent halvi-cli was not found/);
    } finally {
      if (child.exitCode === null) child.kill("SIGKILL");
      user.cleanup();
      rmSync(dir, { recursive: true, force: true });
    }
  });

test("without an agent on a terminal: the message on standard error, no dialog, status 101", async () => {
  const user = makeHome();
  const { dir, program } = lonelyHost();
  // script(1) gives the host a terminal for its standard streams.
  const child = spawn("script", ["-qec", program, "/dev/null"], {
    env: environment(user),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.resume();
  let sawDialog = false;
  const watch = setInterval(() => {
    if (dialogId()) sawDialog = true;
  }, 100);
  try {
    assert.equal(await ended(child), 101);
    assert.equal(sawDialog || dialogId() !== null, false, "a dialog appeared on a terminal");
    assert.match(output, /Failed to spawn CLI: the agent halvi-cli was not found/);
  } finally {
    clearInterval(watch);
    if (child.exitCode === null) child.kill("SIGKILL");
    user.cleanup();
    rmSync(dir, { recursive: true, force: true });
  }
});
