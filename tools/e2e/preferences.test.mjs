// The interface's own preferences in the real window: a setting, a keybind
// and a layout change survive a restart; the mono font setting drives
// --font-family-mono; the palette key opens the palette; the embedded fonts
// load. Uses the page's test hook `window.__halviTest`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { makeHome, waitFor } from "./harness.mjs";
import { oneStart, requestClose, waitForExit } from "./app-life.mjs";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { Key } = require("selenium-webdriver");

const hooked = (driver) =>
  waitFor(
    () =>
      driver.executeScript("const t = window.__halviTest; return !!(t?.settings?.ready() && t.layout && t.command)"),
    "the application contexts",
    40000,
  );
const monoVariable = (driver) =>
  driver.executeScript(
    `return getComputedStyle(document.documentElement).getPropertyValue("--font-family-mono").trim()`,
  );
const paletteOpen = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('[data-component="dialog"] [data-slot="dialog-title"]')]
       .some((t) => t.textContent.trim() === "Command palette")`,
  );
const closeDialogs = async (driver) => {
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await waitFor(async () => !(await paletteOpen(driver)), "the palette to close");
};
// Real key presses through the driver, so the page sees trusted events.
const press = (driver, modifiers, key) => {
  let a = driver.actions();
  for (const m of modifiers) a = a.keyDown(m);
  a = a.sendKeys(key);
  for (const m of [...modifiers].reverse()) a = a.keyUp(m);
  return a.perform();
};

test("a setting, a keybind and a layout change survive a restart; the palette key opens the palette", async () => {
  const user = makeHome();
  try {
    await oneStart(user, {}, async ({ driver }, { port }) => {
      await hooked(driver);
      assert.match(await monoVariable(driver), /^"JetBrains Mono Nerd Font"/);

      await press(driver, [Key.CONTROL, Key.SHIFT], "p");
      await waitFor(() => paletteOpen(driver), "the palette after Ctrl+Shift+P");
      await closeDialogs(driver);

      await driver.executeScript(`const t = window.__halviTest;
        t.settings.appearance.setFont("ubuntu-mono");
        t.settings.keybinds.set("file.open", "ctrl+alt+o");
        t.layout.sidebar.resize(300);`);
      await waitFor(
        async () => /^"Ubuntu Mono Nerd Font", "UbuntuMono Nerd Font"/.test(await monoVariable(driver)),
        "--font-family-mono to follow the font",
      );
      // Closing right after the changes: the close handshake saves them.
      await requestClose(driver);
      await waitForExit(port);
    });

    await oneStart(user, {}, async ({ driver }) => {
      await hooked(driver);
      const state = await driver.executeScript(`const t = window.__halviTest;
        return { font: t.settings.appearance.font(), keybind: t.settings.keybinds.get("file.open"),
                 shown: t.command.keybind("file.open"), width: t.layout.sidebar.width() };`);
      assert.deepEqual(state, { font: "ubuntu-mono", keybind: "ctrl+alt+o", shown: "Ctrl+Alt+O", width: 300 });
      assert.match(await monoVariable(driver), /^"Ubuntu Mono Nerd Font"/);

      // The stored keybind runs its command: "file.open" opens the palette.
      assert.equal(await paletteOpen(driver), false);
      await press(driver, [Key.CONTROL, Key.ALT], "o");
      await waitFor(() => paletteOpen(driver), "the palette after the stored keybind");
      await closeDialogs(driver);
    });
  } finally {
    user.cleanup();
  }
});

test("Inter and IBM Plex Mono load from the embedded files", async () => {
  const user = makeHome();
  try {
    await oneStart(user, {}, async ({ driver }) => {
      await hooked(driver);
      const loaded = await driver.executeAsyncScript(`
        const done = arguments[0];
        const families = ['400 16px "Inter"', '400 16px "IBM Plex Mono"', '700 16px "IBM Plex Mono"', '400 16px "Hack Nerd Font"'];
        Promise.all(families.map((f) => document.fonts.load(f).then((faces) => faces.map((x) => x.status))))
          .then((all) => done({ all, preloads: [...document.querySelectorAll('link[rel="preload"][as="font"]')].length }),
                (e) => done({ err: String(e) }));`);
      assert.deepEqual(loaded, {
        all: [["loaded"], ["loaded"], ["loaded"], ["loaded"]],
        preloads: 2,
      });
    });
  } finally {
    user.cleanup();
  }
});
