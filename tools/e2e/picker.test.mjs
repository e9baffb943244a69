// Opening a project through the folder picker in the real window: the
// sidebar opens it, the path of a real folder is typed one key at a time
// and walked through the stand-in's listings, and choosing the folder lands
// on its directory route, resolved, with the project in the sidebar's list
// and, the next time, among the picker's recent projects.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeHome, waitFor } from "./harness.mjs";
import { oneStart } from "./app-life.mjs";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { By } = require("selenium-webdriver");

const segment = (directory) => Buffer.from(directory, "utf8").toString("base64url");
const present = (driver, selector) =>
  driver.executeScript(`return document.querySelector(arguments[0]) !== null`, selector);

test("a folder typed into the picker opens as a project", async () => {
  const user = makeHome();
  const base = mkdtempSync(join(tmpdir(), "halvi-picker-"));
  const folder = join(base, "picked-project");
  mkdirSync(join(folder, "src"), { recursive: true });
  try {
    await oneStart(user, {}, async ({ driver }) => {
      await waitFor(() => present(driver, '[data-slot="sidebar-open-project"]'), "the sidebar");
      await driver.findElement(By.css('[data-slot="sidebar-open-project"]')).click();
      await waitFor(() => present(driver, '[data-component="dialog-select-directory"]'), "the picker");

      const combobox = '[data-component="dialog-select-directory"] [role="combobox"]';
      await waitFor(
        () => driver.executeScript(`return document.activeElement === document.querySelector(arguments[0])`, combobox),
        "the search field's focus",
      );
      const input = driver.findElement(By.css(combobox));
      await input.sendKeys(folder);
      const row = `[data-slot="list-item"][data-key="${folder}"]`;
      await waitFor(() => present(driver, row), "the typed folder's row");
      // The exact folder is offered with its own folders after it.
      await waitFor(() => present(driver, `[data-slot="list-item"][data-key="${join(folder, "src")}"]`), "its src row");
      assert.equal(
        await driver.executeScript(`return document.querySelector(arguments[0]).textContent`, row),
        `${folder}/`,
      );
      // Watched in the page: a loading screen that comes back once the
      // session screen has shown is a blank flash whenever it happens, not
      // only if a poll lands on it.
      await driver.executeScript(`
        const seen = (selector) => document.querySelector(selector) !== null;
        let session = false;
        window.__pickerFlash = false;
        new MutationObserver(() => {
          session ||= seen('[data-component="session"]');
          if (session && seen('[data-component="directory-loading"]')) window.__pickerFlash = true;
        }).observe(document.body, { subtree: true, childList: true });
      `);
      await driver.findElement(By.css(row)).click();

      await waitFor(() => present(driver, '[data-component="session"]'), "the project's session screen");
      assert.equal(await present(driver, '[data-component="directory-loading"]'), false);
      // The router writes the address once the screen it leads to is up.
      await waitFor(
        async () => (await driver.executeScript("return location.pathname")) === `/${segment(folder)}/session`,
        "the session route in the address",
      );
      // The session screen can be up within the picker's closing delay: by
      // then the picker is closing, and it goes once the delay is over.
      assert.equal(
        await driver.executeScript(
          `const picker = document.querySelector('[data-component="dialog-select-directory"]');
           return picker === null || picker.closest('[data-component="dialog"]').hasAttribute("data-closing")`,
        ),
        true,
      );
      await waitFor(
        async () => !(await present(driver, '[data-component="dialog-select-directory"]')),
        "the picker to close",
      );
      assert.equal(await driver.executeScript("return window.__pickerFlash"), false);
      // The layout opens the project once its sessions are loaded.
      const listed = () =>
        driver.executeScript(
          "return window.__halviTest.layout.projects.list().map((p) => ({ worktree: p.worktree, color: p.icon.color }))",
        );
      await waitFor(async () => (await listed()).length > 0, "the project in the sidebar's list");
      const [project] = await listed();
      assert.equal(project.worktree, folder);
      assert.match(project.color, /^(pink|mint|orange|purple|cyan|lime)$/);
      const projects = await driver.executeScript("return window.__halviTest.server.projects.list()");
      assert.deepEqual(
        projects.map((p) => p.worktree),
        [folder],
      );

      // Opened again, the picker offers it among the recent projects.
      await driver.findElement(By.css('[data-slot="sidebar-open-project"]')).click();
      const recent = `[data-slot="list-group"][data-category="recent"] [data-slot="list-item"][data-key="${folder}"]`;
      await waitFor(() => present(driver, recent), "the project among the recent ones");
    });
  } finally {
    user.cleanup();
    rmSync(base, { recursive: true, force: true });
  }
});

// With the server answering 400 ms late, as a remote one does, Enter pressed
// before the rows for the typed text are in opens the typed folder once they
// are, never a row of an older answer; a pasted home-relative path opens that
// folder, not the home folder offered above it.
test("Enter opens the folder typed, also before a slow server has answered", async () => {
  const user = makeHome();
  for (const dir of ["q", "qa", "work/myapp/src", "work/other"]) mkdirSync(join(user.home, dir), { recursive: true });
  const { Key } = require("selenium-webdriver");
  const combobox = '[data-component="dialog-select-directory"] [role="combobox"]';
  try {
    await oneStart(user, { STANDIN_DELAY_MS: "400" }, async ({ driver }) => {
      const openPicker = async () => {
        await waitFor(() => present(driver, '[data-slot="sidebar-open-project"]'), "the sidebar");
        await driver.findElement(By.css('[data-slot="sidebar-open-project"]')).click();
        await waitFor(
          () =>
            driver.executeScript(`return document.activeElement === document.querySelector(arguments[0])`, combobox),
          "the picker's search field",
        );
        return driver.findElement(By.css(combobox));
      };
      const opened = (folder) =>
        waitFor(
          async () => (await driver.executeScript("return location.pathname")) === `/${segment(folder)}/session`,
          `the session route of ${folder}`,
          60000,
        );

      const input = await openPicker();
      await input.sendKeys(`${user.home}/`);
      // The home folder's folders are on show, one of them highlighted.
      await waitFor(
        () => present(driver, `[data-slot="list-item"][data-key="${join(user.home, "work")}"]`),
        "home's rows",
      );
      // Enter comes before the answer for ".../q": the rows of the home folder are hidden by then.
      await input.sendKeys("q", Key.ENTER);
      await opened(join(user.home, "q"));
      await waitFor(async () => !(await present(driver, combobox)), "the picker to close");

      const again = await openPicker();
      await driver.executeScript(
        `const input = arguments[0];
         input.value = "~/work/myapp";
         input.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste", data: input.value }));`,
        again,
      );
      await again.sendKeys(Key.ENTER);
      await opened(join(user.home, "work", "myapp"));
    });
  } finally {
    user.cleanup();
  }
});

// With every answer late, typing a path key by key never moves the dialog:
// its top stays where it opened and the field stays under the caret, while
// the rows of the last answer wait under a busy mark.
test("the picker holds still while its answers are slow", async () => {
  const user = makeHome();
  const base = mkdtempSync(join(tmpdir(), "halvi-picker-slow-"));
  const folder = join(base, "slow", "project");
  mkdirSync(join(folder, "src"), { recursive: true });
  try {
    await oneStart(user, { STANDIN_DELAY_MS: "150" }, async ({ driver }) => {
      await waitFor(() => present(driver, '[data-slot="sidebar-open-project"]'), "the sidebar");
      await driver.findElement(By.css('[data-slot="sidebar-open-project"]')).click();
      const combobox = '[data-component="dialog-select-directory"] [role="combobox"]';
      await waitFor(
        () => driver.executeScript(`return document.activeElement === document.querySelector(arguments[0])`, combobox),
        "the search field's focus",
      );
      // The boxes of the dialog and its field after every key and every change of what the page shows.
      await driver.executeScript(
        `window.__boxes = [];
         const selector = arguments[0];
         const record = () => {
           const dialog = document.querySelector('[data-component="dialog"]');
           const field = document.querySelector(selector);
           if (dialog && field) window.__boxes.push([dialog.getBoundingClientRect().top, field.getBoundingClientRect().top]);
         };
         window.__record = record;
         window.__watch = new MutationObserver(record);
         window.__watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`,
        combobox,
      );
      const input = driver.findElement(By.css(combobox));
      for (const key of folder) {
        await input.sendKeys(key);
        await driver.executeScript(`window.__watch.takeRecords(); window.__record()`);
      }
      await waitFor(() => present(driver, `[data-slot="list-item"][data-key="${folder}"]`), "the typed folder's row");
      const boxes = await driver.executeScript("window.__watch.disconnect(); return window.__boxes");
      assert.ok(boxes.length > folder.length, `${boxes.length} boxes taken`);
      const tops = new Set(boxes.map(([top]) => Math.round(top)));
      const fields = new Set(boxes.map(([, field]) => Math.round(field)));
      assert.equal(tops.size, 1, `the dialog's top took ${[...tops].join(", ")}`);
      assert.equal(fields.size, 1, `the field's top took ${[...fields].join(", ")}`);
    });
  } finally {
    user.cleanup();
    rmSync(base, { recursive: true, force: true });
  }
});

// In Arabic the page runs right to left, but a path still reads left to
// right: a row's folder name lies to the right of its parent path; and the
// toast area keeps off the rail at the page's start side.
test("in Arabic a picker row reads left to right and toasts keep off the rail", async () => {
  const user = makeHome();
  const base = mkdtempSync(join(tmpdir(), "halvi-picker-ar-"));
  const folder = join(base, "mashrou");
  mkdirSync(folder, { recursive: true });
  try {
    await oneStart(user, {}, async ({ driver }) => {
      await waitFor(() => present(driver, '[data-slot="sidebar-open-project"]'), "the sidebar");
      await driver.executeScript(`window.__halviTest.language.setLocale("ar")`);
      await waitFor(() => driver.executeScript(`return document.documentElement.dir === "rtl"`), "right to left");
      await driver.findElement(By.css('[data-slot="sidebar-open-project"]')).click();
      const combobox = '[data-component="dialog-select-directory"] [role="combobox"]';
      await waitFor(() => present(driver, combobox), "the picker");
      await driver.findElement(By.css(combobox)).sendKeys(folder);
      const row = `[data-slot="list-item"][data-key="${folder}"]`;
      await waitFor(() => present(driver, row), "the typed folder's row");
      const [parent, name] = await driver.executeScript(
        `const row = document.querySelector(arguments[0]);
         return ["directory-parent", "directory-name"].map((slot) => {
           const r = row.querySelector('[data-slot="' + slot + '"]').getBoundingClientRect();
           return [r.left, r.right];
         });`,
        row,
      );
      assert.ok(name[0] >= parent[1] - 1, `the name (${name}) lies right of its parent (${parent})`);
      assert.equal(
        await driver.executeScript(`return getComputedStyle(document.querySelector(arguments[0])).direction`, combobox),
        "ltr",
        "the typed path runs left to right",
      );

      await driver.findElement(By.css(combobox)).sendKeys("\uE00C"); // Escape
      await waitFor(async () => !(await present(driver, '[data-component="dialog"]')), "the picker closed");
      await driver.executeScript(`window.__halviTest.toast("مرحبا")`);
      const boxes = await waitFor(
        () =>
          driver.executeScript(`
            const toast = document.querySelector('[data-component="toast"]');
            const rail = document.querySelector('[data-slot="sidebar"]');
            if (!toast || !rail) return null;
            const t = toast.getBoundingClientRect(), r = rail.getBoundingClientRect();
            return { toast: [t.left, t.right], rail: [r.left, r.right] };`),
        "a toast beside the rail",
      );
      const apart = boxes.toast[1] <= boxes.rail[0] || boxes.toast[0] >= boxes.rail[1];
      assert.ok(apart, `toast ${boxes.toast} and rail ${boxes.rail} overlap`);
    });
  } finally {
    user.cleanup();
    rmSync(base, { recursive: true, force: true });
  }
});
