// A second server added through the server dialog, opened from the home page
// and from the rail with the real pointer: it passes the health check,
// becomes the default, is the active server after a restart, and its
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
import { clickOn, realInput } from "./window-input.mjs";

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
const present = (driver, selector) =>
  driver.executeScript(`return document.querySelector(arguments[0]) !== null`, selector);

// Marks the element whose text is `text` among those `selector` picks, so that the real pointer can aim at it.
const markByText = (driver, selector, text, mark) =>
  driver.executeScript(
    `const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]);
     if (!el) return false;
     el.setAttribute("data-e2e", arguments[2]);
     return true;`,
    selector,
    text,
    mark,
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

      const input = await realInput(driver);
      const footerButton = '[data-slot="dialog-select-server-footer"] [data-component="button"]';
      // From the home page: the control with the current server's health dot.
      await clickOn(driver, input, '[data-slot="home-server"] [data-component="server-health-indicator"]');
      await waitFor(() => present(driver, '[data-component="dialog-select-server"][data-mode="list"]'), "the dialog");
      await clickOn(driver, input, footerButton);
      await waitFor(() => present(driver, '[data-component="server-form"]'), "the add form");
      const field = (n) =>
        `[data-component="server-form"] [data-component="input"]:nth-of-type(${n}) [data-slot="input-input"]`;
      // The address field has the focus; the user name field starts with a suggestion, replaced here.
      await waitFor(
        () => driver.executeScript(`return document.activeElement === document.querySelector(arguments[0])`, field(1)),
        "the address field's focus",
      );
      input.type(second.url.replace("http://", ""));
      await clickOn(driver, input, field(3));
      input.key("ctrl+a");
      input.type("second");
      await clickOn(driver, input, field(4));
      input.type(SECOND_PASSWORD);
      await clickOn(driver, input, footerButton);
      await waitFor(
        async () => (await server(driver, "(s) => s.key()")) === second.url,
        "the new server to become active",
      );
      await waitFor(() => server(driver, "(s) => s.healthy() === true"), "the new server to answer healthy");

      // From the rail: its row's menu makes it the default.
      await clickOn(driver, input, '[data-slot="sidebar-server"]');
      const row = `[data-slot="server-item"][data-key="${second.url}"]`;
      await waitFor(() => present(driver, `${row} [data-slot="server-item-current"]`), "the new server's row, current");
      await clickOn(driver, input, `${row} [data-slot="dropdown-menu-trigger"]`);
      await waitFor(
        () => markByText(driver, '[role="menuitem"]', "Set as default", "default"),
        "the default menu item",
      );
      await clickOn(driver, input, '[data-e2e="default"]');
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
