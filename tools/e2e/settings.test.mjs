// The settings dialog in the real window: the language, the colour scheme,
// the monospace font and a shortcut changed with real pointer clicks and key
// presses show at once, and all four hold after a restart, the shortcut
// firing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeHome, waitFor } from "./harness.mjs";
import { oneStart, requestClose, waitForExit } from "./app-life.mjs";
import { assertReachable, clickOn, realInput } from "./window-input.mjs";

const present = (driver, selector) =>
  driver.executeScript(`return document.querySelector(arguments[0]) !== null`, selector);
const OPEN = '[data-component="dialog"]:not([data-closing])';

async function realClick(driver, input, selector) {
  await waitFor(() => present(driver, selector), selector);
  await driver.executeScript(`document.querySelector(arguments[0]).scrollIntoView({ block: "nearest" })`, selector);
  await assertReachable(driver, selector);
  await clickOn(driver, input, selector);
}

async function choose(driver, input, row, value) {
  await realClick(driver, input, `[data-slot="${row}"] [data-slot="settings-choice"]`);
  const option = `[data-slot="${row}"] [data-slot="settings-option"][data-value="${value}"]`;
  // A long list opens at the current value: scroll to the wanted one first, as a person would.
  await waitFor(() => present(driver, option), `${value} offered`);
  await driver.executeScript(`document.querySelector(arguments[0]).scrollIntoView({ block: "nearest" })`, option);
  await realClick(driver, input, option);
}

const look = (driver) =>
  driver.executeScript(`const root = document.documentElement;
    return {
      lang: root.lang,
      scheme: root.dataset.colorScheme,
      mono: root.style.getPropertyValue("--font-family-mono"),
      settingsLabel: document.querySelector('[data-slot="sidebar-settings"]').getAttribute("aria-label"),
      sidebar: window.__halviTest.layout.sidebar.opened(),
    }`);

test("language, colour scheme, font and a shortcut changed in the settings hold after a restart", async () => {
  const user = makeHome();
  try {
    await oneStart(user, {}, async ({ driver }, { port }) => {
      const input = await realInput(driver);
      await waitFor(() => present(driver, '[data-slot="sidebar-settings"]'), "the rail");
      const before = await look(driver);
      assert.equal(before.lang, "en");
      assert.equal(before.scheme, "dark");
      await realClick(driver, input, '[data-slot="sidebar-settings"]');
      await waitFor(() => present(driver, `${OPEN} [data-component="settings-dialog"]`), "the settings dialog");

      // All seventeen languages are offered by their labels.
      await realClick(driver, input, '[data-slot="settings-language"] [data-slot="settings-choice"]');
      const labels = await driver.executeScript(
        `return [...document.querySelectorAll('[data-slot="settings-language"] [data-slot="settings-option"]')].map((o) => o.textContent)`,
      );
      assert.equal(labels.length, 17);
      assert.ok(labels.includes("Deutsch") && labels.includes("日本語"), labels.join());
      await realClick(driver, input, '[data-slot="settings-language"] [data-slot="settings-option"][data-value="de"]');
      await waitFor(async () => (await look(driver)).lang === "de", "German in the window");
      assert.equal((await look(driver)).settingsLabel, "Einstellungen");
      await waitFor(
        async () =>
          (await driver.executeScript(`return document.querySelector('[data-slot="dialog-title"]').textContent`)) ===
          "Einstellungen",
        "the dialog's title in German",
      );

      // Escape closes an open list, not the dialog.
      await realClick(driver, input, '[data-slot="settings-color-scheme"] [data-slot="settings-choice"]');
      await waitFor(() => present(driver, '[data-slot="settings-color-scheme"] [role="listbox"]'), "the scheme list");
      input.key("Escape");
      await waitFor(async () => !(await present(driver, '[role="listbox"]')), "the list closed");
      assert.equal(await present(driver, `${OPEN} [data-component="settings-dialog"]`), true);

      await choose(driver, input, "settings-color-scheme", "light");
      await waitFor(async () => (await look(driver)).scheme === "light", "the light scheme");
      await choose(driver, input, "settings-font", "hack");
      await waitFor(async () => (await look(driver)).mono.startsWith('"Hack Nerd Font"'), "Hack as the monospace font");

      // A shortcut for the sidebar, pressed into its row.
      await realClick(driver, input, '[data-slot="settings-tab-shortcuts"]');
      const row =
        '[data-slot="settings-shortcut"][data-command="sidebar.toggle"] [data-slot="settings-shortcut-keybind"]';
      await realClick(driver, input, row);
      await waitFor(() => present(driver, `${row}[data-capturing]`), "the row waiting for keys");
      // Ctrl+Shift+P is the palette's: a warning, nothing stored.
      input.key("ctrl+shift+p");
      await waitFor(() => present(driver, '[data-slot="settings-shortcuts-conflict"]'), "the conflict warning");
      input.key("ctrl+alt+k");
      await waitFor(
        async () =>
          (await driver.executeScript(`return document.querySelector(arguments[0]).textContent`, row)) === "Strg+Alt+K",
        "the new shortcut in its row",
      ).catch(async (e) => {
        throw new Error(
          `${e.message}: ${await driver.executeScript(`return document.querySelector(arguments[0]).textContent`, row)}`,
        );
      });
      assert.equal(await present(driver, '[data-slot="settings-shortcuts-conflict"]'), false);
      input.key("Escape");
      await waitFor(async () => !(await present(driver, '[data-component="dialog"]')), "the dialog closed");
      const opened = (await look(driver)).sidebar;
      input.key("ctrl+alt+k");
      await waitFor(async () => (await look(driver)).sidebar === !opened, "the shortcut toggling the sidebar");

      await requestClose(driver);
      await waitForExit(port);
    });

    await oneStart(user, {}, async ({ driver }) => {
      const input = await realInput(driver);
      await waitFor(() => present(driver, '[data-slot="sidebar-settings"]'), "the rail");
      const after = await look(driver);
      assert.equal(after.lang, "de");
      assert.equal(after.settingsLabel, "Einstellungen");
      assert.equal(after.scheme, "light");
      assert.ok(after.mono.startsWith('"Hack Nerd Font"'), after.mono);
      input.key("ctrl+alt+k");
      await waitFor(async () => (await look(driver)).sidebar === !after.sidebar, "the kept shortcut firing");
    });
  } finally {
    user.cleanup();
  }
});
