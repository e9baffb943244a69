// The page's stores on disk: a value survives a restart when the window is
// closed right after the change, and large images leave the store file as
// assets. Uses the page's test hook `window.__halviTest`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { makeHome, waitFor } from "./harness.mjs";
import { oneStart, requestClose, waitForExit } from "./app-life.mjs";

const APP_DATA = (user) => join(user.env.XDG_DATA_HOME, "dev.halvi.desktop");
const GLOBAL_FILE = (user) => join(APP_DATA(user), "ostrapod.global.dat");
const DEFAULT_FILE = (user) => join(APP_DATA(user), "default.dat");

// Binds a record with these defaults to a global key; answers it once read.
const readPersisted = (driver, key, defaults) =>
  driver.executeAsyncScript(
    `
    const done = arguments[2];
    const t = window.__halviTest;
    const [state, , read] = t.persisted(t.Persist.global(arguments[0]), t.createStore(arguments[1]), t.platform);
    read.then(() => done(JSON.parse(JSON.stringify(state))));`,
    key,
    defaults,
  );

test("a value changed just before the window closes is there after a restart", async () => {
  const user = makeHome();
  const defaults = { theme: "light", fontSize: 14 };
  try {
    await oneStart(user, {}, async ({ driver, log }, { port }) => {
      assert.deepEqual(await readPersisted(driver, "e2e-settings", defaults), defaults);
      await driver.executeScript(
        `
        const t = window.__halviTest;
        const [, set] = t.persisted(t.Persist.global("e2e-settings"), t.createStore(arguments[0]), t.platform);
        set("theme", "dark");`,
        defaults,
      );
      // No flush of its own: the close handshake has to save the change.
      await requestClose(driver);
      await waitForExit(port);
      // A quit leaves no complaint from GLib about its signal handlers.
      assert.doesNotMatch(log.join(""), /has no handler with id/);
    });
    assert.match(readFileSync(GLOBAL_FILE(user), "utf8"), /e2e-settings/);
    await oneStart(user, {}, async ({ driver }) => {
      assert.deepEqual(await readPersisted(driver, "e2e-settings", defaults), { theme: "dark", fontSize: 14 });
    });
  } finally {
    user.cleanup();
  }
});

test("a large image in the prompt history is saved as an asset URL", async () => {
  const user = makeHome();
  try {
    const { dataUrl, flushed } = await oneStart(user, {}, ({ driver }) =>
      driver.executeAsyncScript(`
        const done = arguments[0];
        // Noise does not compress: about 100 KiB of PNG.
        const c = document.createElement("canvas");
        c.width = c.height = 160;
        const g = c.getContext("2d");
        const img = g.createImageData(160, 160);
        for (let i = 0; i < img.data.length; i++) img.data[i] = i % 4 === 3 ? 255 : Math.floor(Math.random() * 256);
        g.putImageData(img, 0, 0);
        const dataUrl = c.toDataURL("image/png");
        const t = window.__halviTest;
        const [, set] = t.persisted(t.Persist.global("prompt-history"), t.createStore({ entries: [] }), t.platform);
        set("entries", [{ text: "look at this", dataUrl }]);
        t.flushAll().then((flushed) => done({ dataUrl, flushed }));`),
    );
    assert.equal(flushed, true);
    assert.ok(dataUrl.length >= 100 * 1024, `image data URL of only ${dataUrl.length} bytes`);

    const png = Buffer.from(dataUrl.split(",")[1], "base64");
    const name = `${createHash("sha256").update(png).digest("hex")}.png`;
    const file = readFileSync(GLOBAL_FILE(user), "utf8");
    assert.ok(file.includes(`halvi-asset://localhost/${name}`), "no asset URL in the store file");
    assert.ok(!file.includes("data:image/"), "the image stayed inline");
    assert.ok(file.includes("look at this"));
    const asset = join(APP_DATA(user), "halvi-assets", name);
    assert.ok(existsSync(asset), `no asset file ${asset}`);
    assert.deepEqual(readFileSync(asset), png);
  } finally {
    user.cleanup();
  }
});

// The page's own reload waits for its stores: a write made just before it is
// on disk once the new page runs, and a page that cannot save is not reloaded.
test("a reload right after a write keeps the write; a page that cannot save stays", async () => {
  const user = makeHome();
  try {
    await oneStart(user, {}, async ({ driver }) => {
      await driver.executeScript(
        `window.__e2eOld = true;
        window.__halviTest.storageFor("default.dat").setItem("e2e-reload", "written just before");
        setTimeout(() => location.reload(), 0);`,
      );
      await waitFor(
        async () => await driver.executeScript("return !window.__e2eOld && document.readyState === 'complete'"),
        "the reload",
      );
      assert.equal(JSON.parse(readFileSync(DEFAULT_FILE(user), "utf8"))["e2e-reload"], "written just before");

      // The page answers that its stores could not be saved (a full disk).
      await waitFor(async () => await driver.executeScript("return !!window.__HALVI__.flushBeforeUnload"), "the hook");
      await driver.executeScript(
        `window.__e2eOld = true;
        window.__HALVI__.flushBeforeUnload = async () => false;
        setTimeout(() => location.reload(), 0);`,
      );
      await new Promise((r) => setTimeout(r, 2000));
      assert.equal(await driver.executeScript("return window.__e2eOld === true"), true, "the page was reloaded");
    });
  } finally {
    user.cleanup();
  }
});
