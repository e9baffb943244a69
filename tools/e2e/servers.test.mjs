// A second server added through the server dialog, opened from the home page
// and from the rail with the real pointer: it passes the health check,
// becomes the default, is the active server after a restart, and its
// password lives only in the desktop's secret storage. The local sidecar's
// per-start password is stored nowhere.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { crc32, deflateSync } from "node:zlib";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeHome, waitFor } from "./harness.mjs";
import { oneStart, startOtherServer } from "./app-life.mjs";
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
  const second = await startOtherServer(tmpdir(), "second", SECOND_PASSWORD);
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
      // The keyring's password is the one in use: for 3 s from the page being
      // ready nothing asks for it, nothing toasts, and the server stays healthy.
      const since = Date.now();
      while (Date.now() - since < 3000) {
        const seen = await driver.executeScript(
          `return {
             dialogs: document.querySelectorAll('[data-component="dialog"]').length,
             toasts: [...document.querySelectorAll('[data-component="toast"]')].map((t) => t.textContent.trim()),
             healthy: window.__halviTest.server.healthy(),
             needsPassword: window.__halviTest.server.needsPassword(arguments[0]),
           }`,
          second.url,
        );
        assert.deepEqual(seen, { dialogs: 0, toasts: [], healthy: true, needsPassword: false });
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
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

// A PNG of noise, which does not compress: about `bytes` long.
function noisePng(bytes) {
  const side = Math.ceil(Math.sqrt(bytes / 3));
  const rows = [];
  for (let y = 0; y < side; y++) rows.push(Buffer.from([0]), randomBytes(side * 3));
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, "latin1");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return {
    side,
    png: Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk("IHDR", ihdr),
      chunk("IDAT", deflateSync(Buffer.concat(rows))),
      chunk("IEND", Buffer.alloc(0)),
    ]),
  };
}

test("a password from an older store file is left in no file, its backup included, and the store's image still loads", async () => {
  const OLD_PASSWORD = "older-store-Pa55word";
  const keyring = startKeyring();
  const user = makeHome();
  try {
    const data = join(user.env.XDG_DATA_HOME, "dev.halvi.desktop");
    mkdirSync(data, { recursive: true });
    const { side, png } = noisePng(64 * 1024);
    assert.ok(png.length >= 64 * 1024, `a PNG of only ${png.length} bytes`);
    const dataUrl = `data:image/png;base64,${png.toString("base64")}`;
    writeFileSync(
      join(data, "ostrapod.global.dat"),
      JSON.stringify({
        server: JSON.stringify({
          list: [{ type: "http", http: { url: "http://old.test:4096", username: "me", password: OLD_PASSWORD } }],
        }),
        "prompt-history": JSON.stringify({ entries: [{ text: "look", dataUrl }] }),
      }),
    );
    const loaded = await oneStart(user, {}, async ({ driver }) => {
      await waitFor(() => driver.executeScript("return !!window.__halviTest?.server?.ready()"), "the server list");
      await waitFor(
        () => driver.executeScript("return window.__halviTest.server.list().length === 2"),
        "the older entry",
      );
      // One save after start-up.
      await driver.executeAsyncScript("window.__halviTest.flushAll().then(arguments[0])");
      await waitFor(
        () => filesContaining(user.home, OLD_PASSWORD).length === 0,
        "the password to leave every file",
        20000,
      ).catch(() => {});
      return driver.executeAsyncScript(`
        const done = arguments[0];
        const t = window.__halviTest;
        const [state, , read] = t.persisted(t.Persist.global("prompt-history"), t.createStore({ entries: [] }), t.platform);
        read.then(() => {
          const url = state.entries[0]?.dataUrl ?? "";
          const img = new Image();
          img.onload = () => done({ url, width: img.naturalWidth, password: t.server.list()[1]?.http.password });
          img.onerror = () => done({ url, width: -1 });
          img.src = url;
        });`);
    });
    assert.ok(
      loaded.url.startsWith("halvi-asset://localhost/"),
      `the image is not an asset: ${loaded.url.slice(0, 40)}`,
    );
    assert.equal(loaded.width, side, "the image did not load from its asset");
    assert.equal(loaded.password, OLD_PASSWORD, "the password is in use from the secret storage");
    const backups = readdirSync(join(data, "store-backups"));
    assert.ok(backups.includes("ostrapod.global.dat.pre-assets.bak"), `no backup: ${backups}`);
    const backup = JSON.parse(readFileSync(join(data, "store-backups", "ostrapod.global.dat.pre-assets.bak"), "utf8"));
    assert.ok(backup["prompt-history"].includes(dataUrl), "the backup lost the image it protects");
    assert.deepEqual(filesContaining(user.home, OLD_PASSWORD), [], "the password is left in a file");
  } finally {
    user.cleanup();
    try {
      rmSync(keyring, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {}
  }
});
