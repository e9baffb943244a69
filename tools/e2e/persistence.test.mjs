// The page's stores on disk: a value survives a restart when the window is
// closed right after the change, and large images leave the store file as
// assets. Uses the page's test hook `window.__halviTest`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { makeHome, waitFor } from "./harness.mjs";
import { hostRunning, oneStart, requestClose, waitForExit } from "./app-life.mjs";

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

const UNSAVED_QUESTION = "Halvi 无法安全保存最新数据。仍要退出吗？";
const windowTexts = () =>
  JSON.parse(
    execFileSync("/usr/bin/python3", [new URL("./window-texts.py", import.meta.url).pathname, "halvi-desktop"], {
      encoding: "utf8",
    }),
  );
const windowsNamedHalvi = () => {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Halvi$"], { encoding: "utf8" })
      .trim()
      .split("\n");
  } catch {
    return [];
  }
};
// The question is a dialog of its own over the main window; answers it by its key.
async function answerQuestion(main, key) {
  const id = await waitFor(() => windowsNamedHalvi().find((w) => w !== main), "the question's window");
  execFileSync("xdotool", ["windowfocus", "--sync", id]);
  execFileSync("xdotool", ["key", "--clearmodifiers", key]);
  await waitFor(() => !windowsNamedHalvi().includes(id), "the question to go");
}
const mount = (...args) => execFileSync("mount", args, { stdio: "pipe" });
const canMount = (() => {
  try {
    execFileSync("unshare", ["--mount", "true"], { stdio: "pipe" });
    return true;
  } catch {
    return false;
  }
})();

// Every save fails for a lasting cause of the data folder: the user hears it
// at once, and a close still asks at once and never hangs.
for (const fault of [
  // A small file system has less than the reserve free from the start.
  { name: "a disk under the reserve", size: "64m", reason: /less than 512 MiB free/, answer: "none" },
  // Read-only after start-up's own saves.
  { name: "a read-only data folder", size: "1g", readOnly: true, reason: /read-only file system/, answer: "no, yes" },
]) {
  test(
    `with ${fault.name}, a change tells why it is not saved and a close asks without waiting`,
    {
      skip: !canMount && "mounting a file system for the data folder needs the privilege to mount",
    },
    async () => {
      const user = makeHome();
      const data = user.env.XDG_DATA_HOME;
      const mounts = [];
      mount("-t", "tmpfs", "-o", `size=${fault.size}`, "tmpfs", data);
      mounts.unshift(data);
      try {
        await oneStart(user, {}, async ({ driver }, { port }) => {
          const set = (value) =>
            driver.executeAsyncScript(
              `const done = arguments[1];
            const t = window.__halviTest;
            const [, set] = t.persisted(t.Persist.global("e2e-fault"), t.createStore({ value: 0 }), t.platform);
            set("value", arguments[0]);
            t.flushAll().then(done);`,
              value,
            );
          // The first save of a store file that does not exist yet only writes a marker.
          await set(1);
          if (fault.readOnly) {
            mount("--bind", APP_DATA(user), APP_DATA(user));
            mounts.unshift(APP_DATA(user));
            mount("-o", "remount,bind,ro", APP_DATA(user));
          }
          assert.equal(await set(2), false, "the save worked");
          const toasts = () =>
            driver.executeScript(
              `return [...document.querySelectorAll('[data-component="toast"]')].map((t) => t.textContent)`,
            );
          const told = await waitFor(async () => ((await toasts()).length ? toasts() : null), "a toast");
          assert.equal(told.length, 1, `toasts: ${JSON.stringify(told)}`);
          assert.match(told[0], fault.reason);
          // The app goes on in memory.
          assert.equal(
            await driver.executeAsyncScript(`
            const done = arguments[0];
            const t = window.__halviTest;
            const [state, , read] = t.persisted(t.Persist.global("e2e-fault"), t.createStore({ value: 0 }), t.platform);
            read.then(() => done(state.value));`),
            2,
          );

          const [main] = windowsNamedHalvi();
          const asked = async () => {
            const started = Date.now();
            await requestClose(driver);
            await waitFor(() => windowTexts().includes(UNSAVED_QUESTION), "the question about unsaved data", 15000);
            return Date.now() - started;
          };
          const askedAfter = await asked();
          console.log(`asked ${askedAfter} ms after the close`);
          if (fault.answer === "none") {
            // Left unanswered, the host's fallback closes the window anyway.
            const started = Date.now();
            await waitForExit(port, 25000);
            console.log(`ended ${Date.now() - started} ms after the question showed`);
            return;
          }
          await answerQuestion(main, "alt+n");
          assert.equal(await driver.executeScript("return document.readyState"), "complete");
          assert.ok(hostRunning(), "the host ended though the user said to stay");
          await asked();
          await answerQuestion(main, "alt+y");
          await waitForExit(port);
        });
      } finally {
        for (const m of mounts) execFileSync("umount", ["-l", m], { stdio: "pipe" });
        user.cleanup();
      }
    },
  );
}
