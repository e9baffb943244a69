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

const TRIGGER = (row) => `[data-slot="${row}"] [data-slot="select-trigger"]`;
const LIST = '[data-component="select-content"] [data-slot="select-listbox"]';

async function choose(driver, input, row, value) {
  await realClick(driver, input, TRIGGER(row));
  const option = `${LIST} [data-slot="select-item"][data-value="${value}"]`;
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
      await realClick(driver, input, TRIGGER("settings-language"));
      await waitFor(() => present(driver, LIST), "the language list");
      const labels = await driver.executeScript(
        `return [...document.querySelectorAll(arguments[0])].map((o) => o.textContent)`,
        `${LIST} [data-slot="select-item"]`,
      );
      assert.equal(labels.length, 17);
      assert.ok(labels.includes("Deutsch") && labels.includes("日本語"), labels.join());
      await realClick(driver, input, `${LIST} [data-slot="select-item"][data-value="de"]`);
      await waitFor(async () => (await look(driver)).lang === "de", "German in the window");
      assert.equal((await look(driver)).settingsLabel, "Einstellungen");
      await waitFor(
        async () =>
          (await driver.executeScript(`return document.querySelector('[data-slot="dialog-title"]').textContent`)) ===
          "Einstellungen",
        "the dialog's title in German",
      );

      // Escape closes an open list, not the dialog.
      await realClick(driver, input, TRIGGER("settings-color-scheme"));
      await waitFor(() => present(driver, LIST), "the scheme list");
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
      // Escape gives the capture up and leaves the dialog open; the row waits again on a click.
      input.key("Escape");
      await waitFor(async () => !(await present(driver, `${row}[data-capturing]`)), "the capture given up");
      assert.equal(await present(driver, `${OPEN} [data-component="settings-dialog"]`), true);
      await realClick(driver, input, row);
      await waitFor(() => present(driver, `${row}[data-capturing]`), "the row waiting for keys again");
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

// Each choice by keyboard alone: Tab reaches its button, Enter opens the list
// attached below (or above) it, k presses of an arrow move k rows from the
// current one, and Enter stores that option.
test("every settings choice is operable from the keyboard", async () => {
  const user = makeHome();
  try {
    await oneStart(user, {}, async ({ driver }) => {
      const input = await realInput(driver);
      await input.resize(960, 640);
      await waitFor(() => present(driver, '[data-slot="sidebar-settings"]'), "the rail");
      await realClick(driver, input, '[data-slot="sidebar-settings"]');
      await waitFor(() => present(driver, `${OPEN} [data-component="settings-dialog"]`), "the settings dialog");
      const read = {
        "settings-color-scheme": "return localStorage.getItem('ostrapod-color-scheme')",
        "settings-language": "return window.__halviTest.language.locale()",
        "settings-theme": "return document.documentElement.dataset.theme",
        "settings-font": "return window.__halviTest.settings.appearance.font()",
        "settings-font-size": "return String(window.__halviTest.settings.appearance.fontSize())",
        "settings-followup": "return window.__halviTest.settings.general.followup()",
      };
      for (const [row, k] of [
        ["settings-color-scheme", 1],
        ["settings-theme", 1],
        ["settings-font", 3],
        ["settings-font-size", 2],
        ["settings-followup", 1],
        ["settings-language", 2],
      ]) {
        const trigger = TRIGGER(row);
        await driver.executeScript(
          `document.querySelector(arguments[0]).scrollIntoView({ block: "nearest" })`,
          trigger,
        );
        // Tab from the control just before it, as a keyboard user moves.
        await driver.executeScript(
          `const all = [...document.querySelectorAll('[data-component="settings-dialog"] button, [data-component="settings-dialog"] input')];
           const at = all.indexOf(document.querySelector(arguments[0]));
           all[at - 1].focus();`,
          trigger,
        );
        input.key("Tab");
        await waitFor(
          () => driver.executeScript(`return document.activeElement === document.querySelector(arguments[0])`, trigger),
          `Tab on ${row}`,
        );
        input.key("Return");
        await waitFor(() => present(driver, LIST), `${row}'s list`);
        const options = await driver.executeScript(
          `return [...document.querySelectorAll(arguments[0])].map((o) => [o.dataset.value, o.hasAttribute("data-selected")])`,
          `${LIST} [data-slot="select-item"]`,
        );
        // The list does not wrap: from near its end, move up instead.
        const from = options.findIndex(([, selected]) => selected);
        const down = from + k < options.length;
        const wanted = options[down ? from + k : from - k][0];
        for (let i = 0; i < k; i++) input.key(down ? "Down" : "Up");
        // The list stays attached to its button: its near edge within a few pixels of the button's.
        const gap = await driver.executeScript(
          `const b = document.querySelector(arguments[0]).getBoundingClientRect();
           const l = document.querySelector('[data-component="select-content"]').getBoundingClientRect();
           return Math.min(Math.abs(l.top - b.bottom), Math.abs(b.top - l.bottom))`,
          trigger,
        );
        assert.ok(gap <= 8, `${row}'s list is ${gap} px from its button`);
        await assertReachable(driver, `${LIST} [data-slot="select-item"][data-value="${wanted}"]`);
        input.key("Return");
        await waitFor(async () => !(await present(driver, LIST)), `${row}'s list closed`);
        await waitFor(async () => (await driver.executeScript(read[row])) === wanted, `${row} = ${wanted}`);
        assert.equal(await present(driver, `${OPEN} [data-component="settings-dialog"]`), true, "the dialog stays");
      }
    });
  } finally {
    user.cleanup();
  }
});
