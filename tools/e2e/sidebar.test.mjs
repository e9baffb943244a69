// The rail and the session panel in the real window: two projects opened
// through the picker sit in the rail in their colours, a real click switches
// between them, a context menu closes one for good, and a session the
// sidecar creates shows in the panel without a reload and is prefetched when
// the pointer rests on it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeHome, waitFor } from "./harness.mjs";
import { oneStart, requestClose, waitForExit } from "./app-life.mjs";
import { assertReachable, clickOn, realInput, xdotool } from "./window-input.mjs";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { By } = require("selenium-webdriver");

const segment = (directory) => Buffer.from(directory, "utf8").toString("base64url");
const present = (driver, selector) =>
  driver.executeScript(`return document.querySelector(arguments[0]) !== null`, selector);
const pathname = (driver) => driver.executeScript("return location.pathname");
const project = (worktree) => `[data-slot="sidebar-project"][data-worktree="${worktree}"]`;

function sidecarCall(data) {
  const auth = "Basic " + Buffer.from(`${data.username || "ostrapod"}:${data.password}`).toString("base64");
  return async (method, path, { body, directory } = {}) => {
    const headers = { Authorization: auth, "Content-Type": "application/json" };
    if (directory) headers["x-ostrapod-directory"] = encodeURIComponent(directory);
    const res = await fetch(data.url + path, { method, headers, body: body && JSON.stringify(body) });
    assert.ok(res.ok, `${method} ${path} answered ${res.status}`);
    return res.json();
  };
}

async function openThroughPicker(driver, input, folder) {
  await clickOn(driver, input, '[data-slot="sidebar-open-project"]');
  const combobox = '[data-component="dialog-select-directory"] [role="combobox"]';
  await waitFor(
    () => driver.executeScript(`return document.activeElement === document.querySelector(arguments[0])`, combobox),
    "the picker's search field",
  );
  await driver.findElement(By.css(combobox)).sendKeys(folder);
  const row = `[data-slot="list-item"][data-key="${folder}"]`;
  await waitFor(() => present(driver, row), `the row of ${folder}`);
  await clickOn(driver, input, row);
  await waitFor(async () => (await pathname(driver)).startsWith(`/${segment(folder)}`), `the route of ${folder}`);
  await waitFor(() => present(driver, project(folder)), `${folder} in the rail`);
  await waitFor(async () => !(await present(driver, '[data-component="dialog"]')), "the picker to close");
}

test("the rail lists the open projects and the panel the current one's sessions", async () => {
  const user = makeHome();
  const base = mkdtempSync(join(tmpdir(), "halvi-sidebar-"));
  const alpha = join(base, "alpha");
  const beta = join(base, "beta");
  for (const dir of [alpha, beta]) mkdirSync(dir, { recursive: true });
  try {
    await oneStart(user, {}, async ({ driver }, { data, port }) => {
      const input = await realInput(driver);
      await waitFor(() => present(driver, '[data-slot="sidebar-open-project"]'), "the rail");
      await openThroughPicker(driver, input, alpha);
      await openThroughPicker(driver, input, beta);

      // Newest first, as the server keeps them, each with its initial in its own colour.
      const rail = await waitFor(async () => {
        const items = await driver.executeScript(
          `return [...document.querySelectorAll('[data-slot="sidebar-project"]')].map((el) => ({
             worktree: el.dataset.worktree, color: el.dataset.color, text: el.textContent,
             background: getComputedStyle(el).backgroundColor }))`,
        );
        return items.length === 2 && items.every((i) => i.color) ? items : null;
      }, "both projects coloured");
      assert.deepEqual(
        rail.map((i) => [i.worktree, i.text]),
        [
          [beta, "B"],
          [alpha, "A"],
        ],
      );
      for (const item of rail) assert.match(item.color, /^(pink|mint|orange|purple|cyan|lime)$/);
      assert.notEqual(rail[0].color, rail[1].color);
      assert.notEqual(rail[0].background, rail[1].background);
      assert.ok(
        rail.every((i) => !/^rgba\(0, 0, 0, 0\)$/.test(i.background)),
        "painted backgrounds",
      );

      // Real clicks switch between them; the current one is marked.
      for (const folder of [alpha, beta]) {
        await assertReachable(driver, project(folder));
        await clickOn(driver, input, project(folder));
        await waitFor(async () => (await pathname(driver)).startsWith(`/${segment(folder)}`), `${folder}'s route`);
        await waitFor(() => present(driver, `${project(folder)}[data-current]`), `${folder} marked current`);
      }

      // Dragging the first project onto the second reorders them, and is no click.
      const centre = (selector) =>
        driver.executeScript(
          `const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]`,
          selector,
        );
      const [bx, by] = await centre(project(beta));
      const [ax, ay] = await centre(project(alpha));
      input.move(bx, by);
      xdotool("mousedown", "1");
      input.move(ax, (by + ay) / 2);
      input.move(ax, ay);
      xdotool("mouseup", "1");
      const order = () =>
        driver.executeScript(
          `return [...document.querySelectorAll('[data-slot="sidebar-project"]')].map((el) => el.dataset.worktree)`,
        );
      await waitFor(async () => (await order()).join() === [alpha, beta].join(), "the dragged order");
      assert.deepEqual(
        (await driver.executeScript("return window.__halviTest.server.projects.list()")).map((p) => p.worktree),
        [alpha, beta],
      );
      assert.ok((await pathname(driver)).startsWith(`/${segment(beta)}`), "the drag switched no route");

      // The panel: opened from the rail, at the layout's width.
      await clickOn(driver, input, '[data-slot="sidebar-toggle"]');
      await waitFor(() => present(driver, '[data-slot="sidebar-panel"]'), "the session panel");
      await assertReachable(driver, '[data-slot="sidebar-new-session"]');
      const width = await driver.executeScript(
        `return document.querySelector('[data-slot="sidebar-panel"]').getBoundingClientRect().width`,
      );
      assert.equal(width, 344);

      // On the home route the panel asks for a project: the rail holds two, so it never says none is open.
      await clickOn(driver, input, '[data-slot="sidebar-home"]');
      await waitFor(async () => (await pathname(driver)) === "/", "the home route");
      const homePanel = await waitFor(
        () =>
          driver.executeScript(
            `return document.querySelector('[data-slot="sidebar-panel"]:not(:has([data-slot="sidebar-new-session"]))')?.textContent`,
          ),
        "the home route's panel",
      );
      assert.equal(homePanel.trim(), "Choose a project in the rail to see its sessions");
      await clickOn(driver, input, project(beta));
      await waitFor(async () => (await pathname(driver)).startsWith(`/${segment(beta)}`), "back on beta's route");
      await waitFor(() => present(driver, '[data-slot="sidebar-new-session"]'), "beta's sessions again");

      // Its edge drags the width, held within 200 to 480 pixels.
      const panelWidth = () =>
        driver.executeScript(
          `return document.querySelector('[data-slot="sidebar-panel"]').getBoundingClientRect().width`,
        );
      for (const [by, wanted] of [
        [400, 480],
        [-400, 200],
        [100, 300],
      ]) {
        const [ex, ey] = await centre('[data-slot="sidebar-resize"]');
        input.move(ex, ey);
        xdotool("mousedown", "1");
        input.move(ex + by / 2, ey);
        input.move(ex + by, ey);
        xdotool("mouseup", "1");
        await waitFor(async () => (await panelWidth()) === wanted, `the panel ${wanted} wide`);
        assert.equal(await driver.executeScript("return window.__halviTest.layout.sidebar.width()"), wanted);
      }

      // A session the sidecar creates shows without a reload, within 2 s.
      await driver.executeScript("window.__notReloaded = true");
      const call = sidecarCall(data);
      const created = await call("POST", "/session", { body: { title: "Fix the parser" }, directory: beta });
      const row = `[data-slot="sidebar-session"][data-session="${created.id}"]`;
      await waitFor(() => present(driver, row), "the new session in the panel", 2000);
      assert.equal(await driver.executeScript("return window.__notReloaded"), true);
      assert.match(
        await driver.executeScript(`return document.querySelector(arguments[0]).textContent`, row),
        /Fix the parser/,
      );

      // Resting the real pointer on it fetches its first page ahead.
      const prefetched = () => driver.executeScript("return window.__halviTest.globalSync.debug.cache().prefetch");
      assert.equal(await prefetched(), 0);
      await assertReachable(driver, row);
      const [x, y] = await driver.executeScript(
        `const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.left + 20, r.top + r.height / 2]`,
        row,
      );
      input.move(x, y);
      await waitFor(async () => (await prefetched()) > 0, "a prefetch of the hovered session");

      // Opening it lands on its route, whose screen shows its title.
      input.click(x, y);
      await waitFor(
        async () => (await pathname(driver)) === `/${segment(beta)}/session/${created.id}`,
        "the session's route",
      );
      await waitFor(
        async () =>
          (await driver.executeScript(`return document.querySelector('[data-slot="session-title"]')?.textContent`)) ===
          "Fix the parser",
        "the session's title on its screen",
      );
      await waitFor(() => present(driver, `${row}[data-current]`), "the open session marked");

      // The context menu closes a project.
      const [mx, my] = await centre(project(alpha));
      input.move(mx, my);
      xdotool("click", "3");
      await waitFor(() => present(driver, '[data-slot="sidebar-project-close"]'), "the project's menu");
      await assertReachable(driver, '[data-slot="sidebar-project-close"]');
      await clickOn(driver, input, '[data-slot="sidebar-project-close"]');
      await waitFor(async () => !(await present(driver, project(alpha))), "alpha gone from the rail");
      assert.equal(await present(driver, project(beta)), true);

      await requestClose(driver);
      await waitForExit(port);
    });

    // The layout holds after a restart: one project and the panel open.
    await oneStart(user, {}, async ({ driver }) => {
      await waitFor(() => present(driver, project(beta)), "beta in the rail after a restart");
      assert.equal(await present(driver, project(alpha)), false);
      assert.equal(await driver.executeScript("return window.__halviTest.layout.sidebar.opened()"), true);
      assert.equal(await driver.executeScript("return window.__halviTest.layout.sidebar.width()"), 300);
    });
  } finally {
    user.cleanup();
    rmSync(base, { recursive: true, force: true });
  }
});

// However many projects are open, every command of the rail stays in the
// window and answers a real click; only the project list scrolls, and the
// current project is kept in sight.
test("the rail's commands stay reachable with any number of projects", async () => {
  const user = makeHome();
  const base = mkdtempSync(join(tmpdir(), "halvi-rail-"));
  const folders = Array.from({ length: 30 }, (_, i) => join(base, `p${String(i).padStart(2, "0")}`));
  for (const dir of folders) mkdirSync(dir, { recursive: true });
  const OPEN = '[data-component="dialog"]:not([data-closing])';
  // Each command, and what its click opens (the toggle flips the panel).
  const commands = [
    ["sidebar-palette", '[data-component="dialog"]'],
    ["sidebar-open-project", '[data-component="dialog-select-directory"]'],
    ["sidebar-settings", '[data-component="settings-dialog"]'],
    ["sidebar-server", '[data-component="dialog-select-server"]'],
    ["sidebar-toggle", null],
  ];
  try {
    await oneStart(user, {}, async ({ driver }) => {
      const input = await realInput(driver);
      await waitFor(() => present(driver, '[data-slot="sidebar-open-project"]'), "the rail");
      // Resting the pointer on a command names it, with its shortcut, in a tooltip beside it.
      const [sx, sy] = await driver.executeScript(
        `const r = document.querySelector('[data-slot="sidebar-palette"]').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]`,
      );
      input.move(sx + 1, sy);
      input.move(sx, sy);
      const tip = await waitFor(
        () =>
          driver.executeScript(
            `const t = document.querySelector('[data-component="tooltip"]'); return t && [t.textContent, t.getBoundingClientRect().left]`,
          ),
        "the palette's tooltip",
      );
      assert.match(tip[0], /Command palette\s*Ctrl\+Shift\+P/);
      const buttonRight = await driver.executeScript(
        `return document.querySelector('[data-slot="sidebar-palette"]').getBoundingClientRect().right`,
      );
      assert.ok(tip[1] >= buttonRight, `the tooltip at ${tip[1]} beside its button ending at ${buttonRight}`);

      let opened = 0;
      for (const count of [2, 12, 30]) {
        await driver.executeScript(
          `for (const dir of arguments[0]) window.__halviTest.server.projects.open(dir)`,
          folders.slice(opened, count),
        );
        opened = count;
        await waitFor(
          async () =>
            (await driver.executeScript(`return document.querySelectorAll('[data-slot="sidebar-project"]').length`)) ===
            count,
          `${count} projects in the rail`,
        );
        for (const [width, height] of [
          [960, 640],
          [1600, 1000],
        ]) {
          await input.resize(width, height);
          for (const [slot, opens] of commands) {
            const selector = `[data-slot="${slot}"]`;
            await assertReachable(driver, selector);
            const panel = await present(driver, '[data-slot="sidebar-panel"]');
            await clickOn(driver, input, selector);
            if (opens) {
              await waitFor(() => present(driver, `${OPEN} ${opens}, ${OPEN}${opens}`), `${slot} opening its dialog`);
              input.key("Escape");
              await waitFor(
                async () => !(await present(driver, '[data-component="dialog"]')),
                `${slot}'s dialog closed`,
              );
              await waitFor(
                () =>
                  driver.executeScript(
                    `return document.activeElement === document.querySelector(arguments[0])`,
                    selector,
                  ),
                `the focus back on ${slot}`,
              );
            } else {
              await waitFor(
                async () => (await present(driver, '[data-slot="sidebar-panel"]')) !== panel,
                "the toggle flipping the panel",
              );
              assert.equal(
                await driver.executeScript(
                  `return document.querySelector(arguments[0]).getAttribute("aria-pressed")`,
                  selector,
                ),
                String(!panel),
              );
            }
          }
          // The list scrolls inside the rail when it is longer; the last project can be brought into view and clicked.
          const last = project(folders[count - 1]);
          await driver.executeScript(`document.querySelector(arguments[0]).scrollIntoView({ block: "nearest" })`, last);
          await assertReachable(driver, last);
          await clickOn(driver, input, last);
          await waitFor(
            async () => (await pathname(driver)).startsWith(`/${segment(folders[count - 1])}`),
            "its route",
          );
          await waitFor(() => present(driver, `${last}[data-current]`), "the last project current");
        }
      }

      // The project menu by keyboard: the Menu key and Shift+F10 open it on the
      // focused project, inside the window, its item focused; Escape closes it
      // and gives the focus back.
      const first = project(folders[0]);
      const focused = (selector) =>
        driver.executeScript(`return document.activeElement === document.querySelector(arguments[0])`, selector);
      for (const keys of ["Menu", "shift+F10"]) {
        await driver.executeScript(`document.querySelector(arguments[0]).focus()`, first);
        input.key(keys);
        await waitFor(() => focused('[data-slot="sidebar-project-close"]'), `${keys} opening the menu`);
        await assertReachable(driver, '[data-slot="sidebar-project-close"]');
        input.key("Escape");
        await waitFor(async () => !(await present(driver, '[data-slot="sidebar-project-menu"]')), "the menu closed");
        assert.equal(await focused(first), true, "focus back on the project");
      }
    });
  } finally {
    user.cleanup();
    rmSync(base, { recursive: true, force: true });
  }
});
