// Every dialog as a person meets it in the real window, at the window's own
// size and at a large one, in English and in German's longer texts: a modal
// frame inside the viewport over an overlay that covers and dims all of it,
// the page underneath neither scrolled nor shifted, the first row where the
// pointer finds it, a real click choosing a row, and Escape (after a form's
// own Escape back to its list) or a click on the overlay closing the dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeHome, waitFor } from "./harness.mjs";
import { oneStart } from "./app-life.mjs";
import { clickOn, realInput } from "./window-input.mjs";

const segment = (directory) => Buffer.from(directory, "utf8").toString("base64url");
const present = (driver, selector) =>
  driver.executeScript(`return document.querySelector(arguments[0]) !== null`, selector);
const OPEN_FRAME = '[data-component="dialog"]:not([data-closing])';
const anyDialog = (driver) => present(driver, '[data-component="dialog"]');

// The boxes of the open dialog and of the page under it.
const measure = (driver, rowSelector) =>
  driver.executeScript(
    `const overlay = document.querySelector('[data-component="dialog-overlay"]:not([data-closing])');
     const frame = document.querySelector(arguments[1]);
     const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
     const row = frame?.querySelector(arguments[0]);
     let hit = null;
     if (row) {
       const [l, t, r, b] = box(row);
       const el = document.elementFromPoint((l + r) / 2, (t + b) / 2);
       hit = el === row || row.contains(el);
     }
     const alpha = (c) => { const m = c.match(/rgba?\\(([^)]*)\\)/); const p = m ? m[1].split(",") : []; return p.length === 4 ? Number(p[3]) : 1; };
     return {
       viewport: [innerWidth, innerHeight],
       overlay: overlay && box(overlay),
       overlayAlpha: overlay && alpha(getComputedStyle(overlay).backgroundColor),
       frame: frame && box(frame),
       frameBackground: frame && getComputedStyle(frame).backgroundColor,
       row: row && box(row),
       hit,
       scroll: [scrollX, scrollY, document.scrollingElement.scrollTop, document.getElementById("root").scrollTop],
       rail: box(document.querySelector('[data-slot="sidebar"]')),
     };`,
    rowSelector,
    OPEN_FRAME,
  );

const railBox = (driver) =>
  driver.executeScript(
    `const r = document.querySelector('[data-slot="sidebar"]').getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];`,
  );

/** Waits for the dialog's first row and checks the modal's geometry around it. */
async function checkGeometry(driver, what, rowSelector, railBefore) {
  const m = await waitFor(async () => {
    const m = await measure(driver, rowSelector);
    return m.frame && m.row ? m : null;
  }, `${what}: its frame and first row`);
  const [vw, vh] = m.viewport;
  const label = `${what} at ${vw}x${vh}: ${JSON.stringify(m)}`;
  assert.deepEqual(m.overlay, [0, 0, vw, vh], `the overlay covers the viewport (${label})`);
  assert.ok(m.overlayAlpha > 0, `the overlay dims the page (${label})`);
  const [l, t, r, b] = m.frame;
  assert.ok(l >= 0 && t >= 0 && r <= vw && b <= vh && r - l > 200, `the frame lies inside the viewport (${label})`);
  assert.notEqual(m.frameBackground, "rgba(0, 0, 0, 0)", `the frame has a surface (${label})`);
  assert.ok(m.row[1] >= t && m.row[3] <= b, `the first row lies inside the frame (${label})`);
  assert.equal(m.hit, true, `the pointer finds the first row (${label})`);
  assert.deepEqual(m.scroll, [0, 0, 0, 0], `the page is not scrolled (${label})`);
  assert.deepEqual(m.rail, railBefore, `the page is not shifted (${label})`);
  return m;
}

async function closesOnEscapeAndOverlay(driver, input, what, open) {
  input.key("Escape");
  await waitFor(async () => !(await anyDialog(driver)), `${what} to close on Escape`);
  await open();
  await waitFor(() => present(driver, OPEN_FRAME), `${what} again`);
  const [vw] = await driver.executeScript("return [innerWidth, innerHeight]");
  // A spot beside the frame: the overlay answers there, and a click on it closes.
  assert.equal(
    await driver.executeScript(
      `return document.elementFromPoint(arguments[0], 6)?.getAttribute("data-component")`,
      vw - 6,
    ),
    "dialog-overlay",
  );
  input.click(vw - 6, 6);
  await waitFor(async () => !(await anyDialog(driver)), `${what} to close on a click on the overlay`);
}

const HIGHLIGHTS = [
  { title: "Neue Ansicht", description: "Eine Beschreibung, die lang genug ist, um zu umbrechen. ".repeat(4) },
  { title: "Second", description: "With an image.", media: { type: "image", src: "/social-share.png", alt: "" } },
  { title: "Third", description: "The last one." },
];

const contextsReady = (driver) =>
  waitFor(
    () => driver.executeScript("const t = window.__halviTest; return !!(t?.command && t.server?.ready())"),
    "the application contexts",
    40000,
  );

test("every dialog is a modal frame in the viewport that the real pointer and keys reach", async () => {
  const user = makeHome();
  const base = mkdtempSync(join(tmpdir(), "halvi-dialogs-"));
  // One folder to choose in each pass, so that each choice changes the route.
  const folders = ["alpha", "beta", "gamma", "delta"];
  for (const name of folders) mkdirSync(join(base, name));
  try {
    await oneStart(user, {}, async ({ driver }) => {
      await contextsReady(driver);
      const input = await realInput(driver);
      const hook = (expr, ...args) =>
        driver.executeScript(`return (${expr})(window.__halviTest, ...arguments)`, ...args);

      let pass = 0;
      for (const locale of ["en", "de"]) {
        await hook((t, l) => t.language.setLocale(l), locale);
        for (const [width, height] of [
          [960, 640],
          [1600, 1000],
        ]) {
          const at = `${locale} ${width}x${height}`;
          const chosen = join(base, folders[pass++]);
          await input.resize(width, height);
          const rail = await railBox(driver);
          const scrolled = () => driver.executeScript("return [scrollX, scrollY]");
          assert.deepEqual(await scrolled(), [0, 0], `${at}: the page before any dialog`);

          // The palette, from the rail; its focus stays inside while Tab walks it.
          const openPalette = () => clickOn(driver, input, '[data-slot="sidebar-palette"]');
          await openPalette();
          await checkGeometry(driver, `${at} palette`, '[data-slot="list-item"]', rail);
          input.key("Tab", "Tab", "Tab", "Tab", "Tab");
          assert.equal(
            await driver.executeScript(`return !!document.activeElement?.closest('[data-component="dialog"]')`),
            true,
            `${at}: focus stays in the palette`,
          );
          await closesOnEscapeAndOverlay(driver, input, `${at} palette`, openPalette);
          // A click on its project row runs it: the picker opens in its place.
          await openPalette();
          await clickOn(driver, input, `${OPEN_FRAME} [data-slot="list-item"][data-key="project.open"]`);
          await waitFor(() => present(driver, '[data-component="dialog-select-directory"]'), `${at}: the picker`);

          // The picker, with the folders of a typed path.
          const openPicker = () => clickOn(driver, input, '[data-slot="sidebar-open-project"]');
          await waitFor(
            () =>
              driver.executeScript(
                `return document.activeElement?.closest('[data-component="dialog-select-directory"]') != null`,
              ),
            `${at}: the picker's search field focused`,
          );
          input.type(`${base}/`);
          const folderRow = `[data-slot="list-item"][data-key="${chosen}"]`;
          // The answer to the whole text: each keystroke starts a search, and earlier answers show rows too.
          await waitFor(
            () =>
              driver.executeScript(
                `const field = document.querySelector('[data-component="dialog-select-directory"] [role="combobox"]');
                 return field?.value === arguments[0] && !document.querySelector('[data-slot="list-empty"]') &&
                   document.querySelector(arguments[1]) !== null;`,
                `${base}/`,
                folderRow,
              ),
            `${at}: the typed folder's rows`,
          );
          await checkGeometry(driver, `${at} picker`, '[data-slot="list-item"]', rail);
          assert.equal(
            await present(driver, `${folderRow} [data-component="file-icon"][data-type="directory"]`),
            true,
            "a picker row shows its folder icon",
          );
          await clickOn(driver, input, `${OPEN_FRAME} ${folderRow}`);
          await waitFor(
            async () => (await driver.executeScript("return location.pathname")) === `/${segment(chosen)}/session`,
            `${at}: the clicked folder's route`,
          );
          await waitFor(async () => !(await anyDialog(driver)), `${at}: the picker to close`);
          await openPicker();
          await checkGeometry(driver, `${at} picker of recent projects`, '[data-slot="list-item"]', rail);
          await closesOnEscapeAndOverlay(driver, input, `${at} picker`, openPicker);

          // The server list, from the rail's health dot; a click on the current
          // server chooses it, closes the dialog and goes home.
          const openServers = () => clickOn(driver, input, '[data-slot="sidebar-server"]');
          await openServers();
          const serverRow = '[data-slot="list-item"]';
          await checkGeometry(driver, `${at} server list`, serverRow, rail);
          assert.equal(await present(driver, `${OPEN_FRAME} [data-component="server-health-indicator"]`), true);
          await clickOn(driver, input, `${OPEN_FRAME} ${serverRow}`);
          await waitFor(async () => !(await anyDialog(driver)), `${at}: the chosen server closes the dialog`);
          assert.equal(await hook((t) => t.server.key()), "sidecar");
          await waitFor(async () => (await driver.executeScript("return location.pathname")) === "/", `${at}: home`);
          await openServers();
          await closesOnEscapeAndOverlay(driver, input, `${at} server list`, openServers);

          // The server form, from the list's footer; a click in a field focuses it.
          const openForm = async () => {
            await openServers();
            await clickOn(
              driver,
              input,
              `${OPEN_FRAME} [data-slot="dialog-select-server-footer"] [data-component="button"]`,
            );
            await waitFor(() => present(driver, '[data-component="server-form"]'), `${at}: the server form`);
          };
          await openForm();
          const field = '[data-component="server-form"] [data-slot="input-input"]';
          await checkGeometry(driver, `${at} server form`, field, rail);
          const nameField = `${OPEN_FRAME} [data-component="server-form"] [data-component="input"]:nth-of-type(2) [data-slot="input-input"]`;
          await clickOn(driver, input, nameField);
          await waitFor(
            () =>
              driver.executeScript(`return document.activeElement === document.querySelector(arguments[0])`, nameField),
            `${at}: the clicked field to take the focus`,
          );
          assert.equal(
            await present(driver, `${OPEN_FRAME} [data-slot="dialog-select-server-footer"] [data-component="button"]`),
            true,
          );
          // Escape in the form goes back to the list; the next one closes the dialog.
          input.key("Escape");
          await waitFor(
            () => present(driver, `${OPEN_FRAME} [data-component="dialog-select-server"][data-mode="list"]`),
            `${at}: the server form back at its list`,
          );
          await closesOnEscapeAndOverlay(driver, input, `${at} server form`, openForm);

          // The release notes: the media on the right, the current marker wider, a click on a marker pages.
          const openNotes = () => hook((t, h) => t.openReleaseNotes(h), HIGHLIGHTS);
          await openNotes();
          const marker = '[data-slot="release-notes-marker"]';
          await checkGeometry(driver, `${at} release notes`, marker, rail);
          await clickOn(driver, input, `${OPEN_FRAME} ${marker}:nth-child(2)`);
          await waitFor(
            () => present(driver, `${marker}:nth-child(2)[data-current]`),
            `${at}: the clicked marker's highlight`,
          );
          const notes = await driver.executeScript(`
            const box = (s) => document.querySelector(s).getBoundingClientRect();
            return { text: box('[data-slot="release-notes-text"]').right, media: box('[data-slot="release-notes-media"]').left,
                     current: box('${marker}[data-current]').width, other: box('${marker}:not([data-current])').width };`);
          assert.ok(notes.media >= notes.text, `the media lies right of the text: ${JSON.stringify(notes)}`);
          assert.ok(notes.current > notes.other, `the current marker is wider: ${JSON.stringify(notes)}`);
          await closesOnEscapeAndOverlay(driver, input, `${at} release notes`, openNotes);

          assert.deepEqual(await scrolled(), [0, 0], `${at}: the page after the dialogs`);
        }
      }
    });
  } finally {
    user.cleanup();
    rmSync(base, { recursive: true, force: true });
  }
});

test("when the interface fails under an open dialog, the error page stands alone with its title and Restart in view", async () => {
  const user = makeHome();
  try {
    await oneStart(user, {}, async ({ driver }) => {
      await contextsReady(driver);
      const input = await realInput(driver);
      await clickOn(driver, input, '[data-slot="sidebar-palette"]');
      await waitFor(() => present(driver, OPEN_FRAME), "the palette");
      // A project whose directory is no text makes the interface fail to render.
      await driver.executeScript("window.__halviTest.server.projects.open(Symbol('e2e'))");
      await waitFor(() => present(driver, '[data-component="error-page"] textarea'), "the error page");
      for (const [width, height] of [
        [960, 640],
        [960, 420],
      ]) {
        await input.resize(width, height);
        const seen = await waitFor(async () => {
          const seen = await driver.executeScript(
            `const inView = (el) => {
               const r = el.getBoundingClientRect();
               const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
               return r.top >= 0 && r.bottom <= innerHeight && (hit === el || el.contains(hit));
             };
             const page = document.querySelector('[data-component="error-page"]');
             const details = page.querySelector("textarea");
             return {
               height: innerHeight,
               title: inView(page.querySelector('[data-slot="error-page-title"]')),
               restart: inView(page.querySelector('[data-slot="error-page-actions"] button')),
               overlay: document.querySelector('[data-component="dialog-overlay"]') !== null,
               dialog: document.querySelector('[data-component="dialog"]') !== null,
               scrolls: details.scrollHeight > details.clientHeight ? getComputedStyle(details).overflowY : "fits",
               pageScrolled: page.scrollTop,
             };`,
          );
          return seen.height === height ? seen : null;
        }, `${width}x${height}`);
        assert.deepEqual(
          { ...seen, scrolls: seen.scrolls === "fits" ? "auto" : seen.scrolls },
          { height, title: true, restart: true, overlay: false, dialog: false, scrolls: "auto", pageScrolled: 0 },
          `${width}x${height}`,
        );
      }
    });
  } finally {
    user.cleanup();
  }
});
