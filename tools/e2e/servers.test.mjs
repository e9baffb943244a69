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
import { freePort, makeHome, waitFor } from "./harness.mjs";
import { oneStart, startOtherServer } from "./app-life.mjs";
import { centreOf, clickOn, realInput } from "./window-input.mjs";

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

// The colours the element's text is drawn in and drawn on, as they reach the
// screen: each colour read through a canvas pixel, the backgrounds below it
// laid over each other up to the first opaque one, and the text faded by
// every opacity on the way.
const DRAWN_COLOURS = `
  const pixel = (css) => {
    const c = document.createElement("canvas");
    c.width = c.height = 1;
    const g = c.getContext("2d");
    g.fillStyle = css;
    g.fillRect(0, 0, 1, 1);
    const [r, gr, b, a] = g.getImageData(0, 0, 1, 1).data;
    return [r, gr, b, a / 255];
  };
  const over = (top, below) => top.slice(0, 3).map((c, i) => c * top[3] + below[i] * (1 - top[3])).concat(1);
  const el = document.querySelector(arguments[0]);
  let alpha = 1;
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const style = getComputedStyle(e);
    alpha *= Number(style.opacity);
    const bg = pixel(style.backgroundColor);
    if (bg[3] > 0) layers.push(bg);
    if (bg[3] === 1) break;
  }
  let ground = [255, 255, 255, 1];
  for (const layer of layers.reverse()) ground = over(layer, ground);
  const text = pixel(getComputedStyle(el).color);
  text[3] *= alpha;
  return { text: over(text, ground), ground };`;

function contrast(a, b) {
  const lum = ([r, g, bl]) => {
    const lin = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(bl);
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test("a server that cannot be reached keeps a readable row in light and dark, at rest and highlighted", async () => {
  const user = makeHome();
  // Nothing listens there.
  const dead = `http://127.0.0.1:${await freePort()}`;
  try {
    await oneStart(user, {}, async ({ driver }) => {
      await waitFor(() => driver.executeScript("return !!window.__halviTest?.server?.ready()"), "the server list");
      await driver.executeScript(
        `const s = window.__halviTest.server;
        const local = s.key();
        s.add({ type: "http", displayName: "Dead end", http: { url: arguments[0] } });
        s.setActive(local);`,
        dead,
      );
      const input = await realInput(driver);
      const row = `[data-slot="server-item"][data-key="${dead}"]`;
      const name = `${row} [data-slot="server-row-name"]`;
      for (const scheme of ["dark", "light"]) {
        await driver.executeScript(`localStorage.setItem("ostrapod-color-scheme", arguments[0])`, scheme);
        if (scheme !== "dark") {
          await driver.executeScript("window.__e2eOld = true; location.reload()");
          await waitFor(
            () => driver.executeScript("return !window.__e2eOld && !!window.__halviTest?.server?.ready()"),
            "the reload",
          );
        }
        assert.equal(await driver.executeScript("return document.documentElement.dataset.colorScheme"), scheme);
        await driver.executeScript("window.__halviTest.openServerDialog()");
        await waitFor(() => present(driver, `${row} [data-slot="server-row-unreachable"]`), "the row, unreachable");
        assert.equal(
          await driver.executeScript(
            `return document.querySelector(arguments[0]).textContent`,
            `${row} [data-slot="server-row-unreachable"]`,
          ),
          "Could not reach Dead end",
        );
        // Away from the row first, then on it: the list highlights the row under the pointer.
        input.move(5, 5);
        for (const state of ["at rest", "highlighted"]) {
          if (state === "highlighted") {
            const at = await waitFor(() => centreOf(driver, name), "the row's name laid out");
            input.move(at[0], at[1]);
            await waitFor(() => present(driver, `[data-slot="list-item"][data-active] ${row}`), "the row highlighted");
          } else {
            assert.equal(await present(driver, `[data-slot="list-item"][data-active] ${row}`), false);
          }
          // Read once the dialog's entrance and the highlight's transition have ended.
          await waitFor(() => driver.executeScript("return document.getAnimations().length === 0"), "still colours");
          for (const slot of ["server-row-name", "server-row-unreachable"]) {
            const { text, ground } = await driver.executeScript(DRAWN_COLOURS, `${row} [data-slot="${slot}"]`);
            const ratio = contrast(text, ground);
            console.log(`${scheme}, ${state}: ${slot} at ${ratio.toFixed(2)}:1`);
            assert.ok(ratio >= 4.5, `${scheme}, ${state}: ${slot} at ${ratio.toFixed(2)}:1 (${text} on ${ground})`);
          }
        }
      }
    });
  } finally {
    user.cleanup();
  }
});
