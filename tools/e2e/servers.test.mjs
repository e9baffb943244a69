// A second server added through the server dialog: it passes the health
// check, becomes the default, is the active server after a restart, and its
// password lives only in the desktop's secret storage. The local sidecar's
// per-start password is stored nowhere.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BUILD, freePort, makeHome, waitFor } from "./harness.mjs";
import { oneStart, SIDECAR_NAME } from "./app-life.mjs";

const SECOND_PASSWORD = "second-stand-in-Pa55";

// A keyring of its own on this test's session bus, with its files outside the user's home.
function startKeyring() {
  const dir = mkdtempSync(join(tmpdir(), "halvi-keyring-"));
  mkdirSync(join(dir, "run"), { mode: 0o700 });
  execFileSync(
    "sh",
    ["-c", "printf test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null"],
    {
      env: { ...process.env, HOME: dir, XDG_DATA_HOME: join(dir, "data"), XDG_RUNTIME_DIR: join(dir, "run") },
    },
  );
  return dir;
}

async function startSecondServer() {
  const port = await freePort();
  const child = spawn(
    join(BUILD, "sidecars", SIDECAR_NAME),
    ["serve", "--hostname", "127.0.0.1", "--port", String(port)],
    {
      env: {
        PATH: process.env.PATH,
        HOME: tmpdir(),
        OSTRAPOD_SERVER_USERNAME: "second",
        OSTRAPOD_SERVER_PASSWORD: SECOND_PASSWORD,
        STANDIN_MIGRATION: "never",
      },
      stdio: ["ignore", "pipe", "inherit"],
    },
  );
  await new Promise((resolve) => child.stdout.on("data", (d) => String(d).includes("listening on") && resolve()));
  return { url: `http://127.0.0.1:${port}`, stop: () => child.kill("SIGTERM") };
}

// Every regular file below `dir` whose bytes contain `text`.
function filesContaining(dir, text) {
  const found = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      let s;
      try {
        s = statSync(p);
      } catch {
        continue;
      }
      if (s.isDirectory()) walk(p);
      else if (s.isFile() && readFileSync(p).includes(text)) found.push(p);
    }
  };
  walk(dir);
  return found;
}

const server = (driver, expr) => driver.executeScript(`return (${expr})(window.__halviTest.server)`);
const click = (driver, selector) => driver.executeScript(`document.querySelector(arguments[0]).click()`, selector);

// Sets a field the way typing does, through the input event the form listens to.
function type(driver, label, value) {
  return driver.executeScript(
    `const label = [...document.querySelectorAll("label")].find((l) => l.textContent.trim() === arguments[0]);
     const input = document.getElementById(label.htmlFor) ?? label.parentElement.querySelector("input");
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     set.call(input, arguments[1]);
     input.dispatchEvent(new Event("input", { bubbles: true }));`,
    label,
    value,
  );
}

const buttonByText = (driver, text) =>
  driver.executeScript(
    `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0]);
     if (!b) return false;
     b.click();
     return true;`,
    text,
  );

test("a second server added through the dialog becomes the default and survives a restart, its password only in the keyring", async () => {
  const keyring = startKeyring();
  const second = await startSecondServer();
  const user = makeHome();
  let localPassword;
  try {
    await oneStart(user, {}, async ({ driver }) => {
      await waitFor(() => driver.executeScript("return !!window.__halviTest?.server?.ready()"), "the server list");
      localPassword = await server(driver, "(s) => s.list()[0].http.password");
      assert.ok(localPassword, "the local sidecar has a per-start password");

      await driver.executeScript("window.__halviTest.openServerDialog()");
      await waitFor(() => buttonByText(driver, "Add server"), "the dialog");
      await type(driver, "Server address", second.url.replace("http://", ""));
      await type(driver, "Username (optional)", "second");
      await type(driver, "Password (optional)", SECOND_PASSWORD);
      await buttonByText(driver, "Add server");
      await waitFor(
        async () => (await server(driver, "(s) => s.key()")) === second.url,
        "the new server to become active",
      );
      await waitFor(() => server(driver, "(s) => s.healthy() === true"), "the new server to answer healthy");

      // Its menu in the dialog makes it the default.
      await driver.executeScript("window.__halviTest.openServerDialog()");
      await waitFor(
        () =>
          driver.executeScript(
            `return !!document.querySelector('[data-slot="server-item"][data-key="${second.url}"] button')`,
          ),
        "the new server's row",
      );
      const trigger = `[data-slot="server-item"][data-key="${second.url}"] button`;
      await driver.executeScript(
        `const b = document.querySelector(arguments[0]);
         b.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
         b.click();`,
        trigger,
      );
      await waitFor(
        () =>
          driver.executeScript(
            `const i = [...document.querySelectorAll('[role="menuitem"]')].find((m) => m.textContent.trim() === "Set as default");
             if (!i) return false;
             i.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, button: 0, pointerType: "mouse" }));
             i.click();
             return true;`,
          ),
        "the default menu item",
      );
      await waitFor(
        async () =>
          (await driver.executeAsyncScript(
            `const done = arguments[0]; window.__HALVI_IPC__.invoke("get_default_server_url", {}).then(done, () => done(null));`,
          )) === second.url,
        "the default server to be saved",
      );
      await driver.executeAsyncScript("window.__halviTest.flushAll().then(arguments[0])");
    });

    await oneStart(user, {}, async ({ driver }) => {
      await waitFor(() => driver.executeScript("return !!window.__halviTest?.server?.ready()"), "the server list");
      assert.equal(await server(driver, "(s) => s.key()"), second.url);
      assert.equal(
        await server(driver, "(s) => s.current().http.password"),
        SECOND_PASSWORD,
        "the password came back from the keyring",
      );
      await waitFor(() => server(driver, "(s) => s.healthy() === true"), "the restored server to answer healthy");
    });

    for (const dir of [user.env.XDG_DATA_HOME, user.env.XDG_CONFIG_HOME])
      assert.deepEqual(filesContaining(dir, SECOND_PASSWORD), [], `the password is in a file under ${dir}`);
    assert.deepEqual(filesContaining(user.home, localPassword), [], "the per-start password was stored");
  } finally {
    second.stop();
    user.cleanup();
    try {
      rmSync(keyring, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {}
  }
});
