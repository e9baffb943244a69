// The real window: its close handshake with the page, and images served
// from the asset store.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { makeHome, invoke, waitFor } from "./harness.mjs";
import { oneStart, requestClose, waitForExit, holdCloseAnswer, beforeCloseCount, hostRunning } from "./app-life.mjs";

async function withApp(fn) {
  const user = makeHome();
  try {
    await oneStart(user, {}, (app, { port }) => fn(app, port));
  } finally {
    user.cleanup();
  }
}

const countIs = (driver, n) => waitFor(async () => (await beforeCloseCount(driver)) === n, `before-close event ${n}`);

test("a close request asks the page; cancel keeps the window, ready closes it", async () => {
  await withApp(async ({ driver }, port) => {
    await holdCloseAnswer(driver);
    await requestClose(driver);
    await countIs(driver, 1);
    assert.deepEqual(await invoke(driver, "renderer_close_cancel"), { ok: null });
    assert.ok(hostRunning());
    assert.equal(await driver.executeScript("return window.__closeError ?? null"), null);
    // The cancelled handshake is over: the next request asks the page again.
    await requestClose(driver);
    await countIs(driver, 2);
    assert.ok(hostRunning());
    // Started after the script returns: the window goes away with the answer.
    await driver.executeScript(`setTimeout(() => window.__HALVI_IPC__.invoke("renderer_close_ready", {}), 0)`);
    await waitForExit(port);
  });
});

test("a page that never answers the close request is closed after the fallback", async () => {
  await withApp(async ({ driver }, port) => {
    await holdCloseAnswer(driver);
    const asked = Date.now();
    await requestClose(driver);
    await countIs(driver, 1);
    await waitForExit(port, 30000);
    // The fallback waits 8 s for the page before it closes the window.
    assert.ok(Date.now() - asked >= 7500, `closed after ${Date.now() - asked} ms without an answer`);
  });
});

// Loads `src` into an <img>; answers its natural size, or an error.
const loadImage = (driver, src) =>
  driver.executeAsyncScript(
    `
    const done = arguments[1];
    const img = new Image();
    img.onload = () => done({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => done({ error: true });
    img.src = arguments[0];
    document.body.appendChild(img);`,
    src,
  );

test("an image stored as an asset renders in the window from its asset URL", async () => {
  await withApp(async ({ driver }) => {
    const png = await driver.executeScript(`
      const c = document.createElement("canvas");
      c.width = 3;
      c.height = 2;
      const g = c.getContext("2d");
      g.fillStyle = "rgb(200, 30, 60)";
      g.fillRect(0, 0, 3, 2);
      return c.toDataURL("image/png").split(",")[1];`);
    const stored = await invoke(driver, "store_asset", { mime: "image/png", data: png });
    const sha = createHash("sha256").update(Buffer.from(png, "base64")).digest("hex");
    assert.deepEqual(stored, { ok: `halvi-asset://localhost/${sha}.png` });

    const shown = await loadImage(driver, stored.ok);
    assert.deepEqual(shown, { width: 3, height: 2 });
    // An asset that was never stored does not load.
    assert.deepEqual(await loadImage(driver, `halvi-asset://localhost/${"0".repeat(64)}.png`), { error: true });
  });
});
