// The application as the window shows it: the sidebar frame and the home
// screen mount, loading completion reaches the host once, and directory
// routes resolve through the sidecar or send the user home.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { invoke, makeHome, waitFor } from "./harness.mjs";
import { APP_ID, oneStart } from "./app-life.mjs";
import { colourCounts, decodePng } from "./png.mjs";

const segment = (directory) => Buffer.from(directory, "utf8").toString("base64url");
const present = (driver, component) =>
  driver.executeScript(`return document.querySelector('[data-component="${component}"]') !== null`);

// The window as the screen shows it.
function windowShot(user) {
  const file = join(user.home, "window.png");
  execFileSync("/usr/bin/python3", [new URL("./window-shot.py", import.meta.url).pathname, "Halvi", file]);
  return readFileSync(file);
}

// A click on an in-app link, as the router takes it.
const follow = (driver, href) =>
  driver.executeScript(
    `
    const a = document.createElement("a");
    a.href = arguments[0];
    document.body.appendChild(a);
    a.click();
    a.remove();`,
    href,
  );

test("the application mounts, completes loading once, and routes directories", async () => {
  const user = makeHome();
  const folder = mkdtempSync(join(tmpdir(), "halvi-project-"));
  const links = [];
  try {
    await oneStart(user, {}, async ({ driver }) => {
      await waitFor(
        async () => (await present(driver, "sidebar-layout")) && (await present(driver, "home")),
        "the home screen",
      );
      assert.equal(await present(driver, "error-page"), false);
      await waitFor(
        async () => (await driver.executeScript("return window.__halviTest.completions")) >= 1,
        "loading completion",
      );
      // Well past the 450 ms: still exactly one.
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(await driver.executeScript("return window.__halviTest.completions"), 1);

      const shot = decodePng(windowShot(user));
      const counts = [...colourCounts(shot).values()].sort((a, b) => b - a);
      const area = shot.width * shot.height;
      assert.ok(counts.length > 1 && area - counts[0] > area / 1000, `the window looks blank: ${counts.slice(0, 3)}`);

      // A real folder resolves through the sidecar's path lookup.
      await follow(driver, `/${segment(folder)}`);
      await waitFor(() => present(driver, "session"), "the directory's session screen");
      assert.equal(await driver.executeScript("return location.pathname"), `/${segment(folder)}/session`);
      assert.equal(await present(driver, "directory-loading"), false);

      // A link to it resolves to the folder itself: the route's segment is replaced.
      const link = `${folder}-link`;
      symlinkSync(folder, link);
      links.push(link);
      await follow(driver, `/${segment(link)}/session?tab=2`);
      await waitFor(
        async () =>
          (await driver.executeScript("return location.pathname + location.search")) ===
          `/${segment(folder)}/session?tab=2`,
        "the resolved directory's route",
      );
      await waitFor(() => present(driver, "session"), "the resolved directory's session screen");

      // Garbage: one toast, and home.
      await follow(driver, "/not*a.segment/session");
      await waitFor(async () => (await driver.executeScript("return location.pathname")) === "/", "the way home");
      await waitFor(() => present(driver, "home"), "the home screen again");
      const toasts = await driver.executeScript(
        `return [...document.querySelectorAll('[data-component="toast"]')].map((t) => t.textContent)`,
      );
      assert.equal(toasts.filter((t) => t.includes("Invalid directory in URL.")).length, 1, `toasts: ${toasts}`);
      assert.equal(await present(driver, "error-page"), false);
    });
  } finally {
    user.cleanup();
    rmSync(folder, { recursive: true, force: true });
    for (const link of links) rmSync(link, { force: true });
  }
});

test("a directory where the settings file belongs is no display preference, not an abort", async () => {
  const user = makeHome();
  try {
    mkdirSync(join(user.env.XDG_DATA_HOME, APP_ID, "halvi.settings.dat"), { recursive: true });
    await oneStart(user, {}, async ({ driver }, s) => {
      assert.equal(s.phases.at(-1), "done");
      assert.deepEqual(await invoke(driver, "get_display_backend"), { ok: "auto" });
      await waitFor(() => present(driver, "home"), "the home screen");
    });
  } finally {
    user.cleanup();
  }
});
