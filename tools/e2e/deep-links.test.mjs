// Deep links acted on in the real window: a link handed over by a second
// launch opens its project in the running window, a new-session link lands
// on the new-session route with its prompt as the draft, a link to a folder
// the server does not know shows one toast and changes nothing, and a link
// the program was started with is acted on once the window is up.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { HOST, makeHome, waitFor } from "./harness.mjs";
import { oneStart } from "./app-life.mjs";

const segment = (directory) => Buffer.from(directory, "utf8").toString("base64url");
const pathname = (driver) => driver.executeScript("return location.pathname");
const worktrees = (driver) =>
  driver.executeScript("return window.__halviTest.layout.projects.list().map((p) => p.worktree)");
const toasts = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('[data-component="toast"]')].map((t) => t.textContent.trim())`,
  );

async function secondLaunch(user, link) {
  const second = spawn(HOST, [link], { env: { ...process.env, ...user.env }, stdio: "ignore" });
  const code = await new Promise((r) => second.once("exit", r));
  assert.equal(code, 0, `the second launch with ${link} ended`);
}

test("links from a second launch open the project, fill the new session's draft, and an unknown folder shows one toast", async () => {
  const user = makeHome();
  const base = mkdtempSync(join(tmpdir(), "halvi-links-"));
  const [first, second] = [join(base, "first project"), join(base, "second")];
  for (const d of [first, second]) mkdirSync(d);
  try {
    await oneStart(user, {}, async ({ driver }) => {
      await waitFor(() => driver.executeScript("return !!window.__halviTest?.layout"), "the layout", 40000);

      await secondLaunch(user, `halvi://open-project?directory=${encodeURIComponent(first)}`);
      await waitFor(async () => (await pathname(driver)) === `/${segment(first)}/session`, "the project's route");
      await waitFor(async () => (await worktrees(driver)).includes(first), "the project in the sidebar's list");

      const prompt = "Fix the failing tests, then ✓ explain";
      await secondLaunch(
        user,
        `halvi://new-session?directory=${encodeURIComponent(second)}&prompt=${encodeURIComponent(prompt)}`,
      );
      await waitFor(async () => (await pathname(driver)) === `/${segment(second)}/session`, "the new-session route");
      await waitFor(
        async () =>
          (await driver.executeScript(
            `return document.querySelector('[data-slot="new-session-draft"]')?.textContent`,
          )) === prompt,
        "the prompt draft",
      );
      await waitFor(async () => (await worktrees(driver)).includes(second), "the second project in the list");
      assert.deepEqual(await toasts(driver), []);

      const before = await worktrees(driver);
      await secondLaunch(user, `halvi://open-project?directory=${encodeURIComponent(join(base, "gone"))}`);
      await waitFor(async () => (await toasts(driver)).length > 0, "the toast of the unknown folder");
      // One toast, and nothing moved.
      await new Promise((r) => setTimeout(r, 500));
      assert.equal((await toasts(driver)).length, 1);
      assert.equal(await pathname(driver), `/${segment(second)}/session`);
      assert.deepEqual(await worktrees(driver), before);
    });

    // A link given to the first launch waits for the window and is acted on once.
    await oneStart(
      user,
      {},
      async ({ driver }) => {
        await waitFor(() => driver.executeScript("return !!window.__halviTest?.layout"), "the layout", 40000);
        await waitFor(async () => (await pathname(driver)) === `/${segment(first)}/session`, "the start link's route");
        assert.equal(
          await driver.executeScript(
            `return document.querySelector('[data-component="sidebar-layout"]').dataset.deepLinks`,
          ),
          "1",
        );
      },
      { args: [`halvi://open-project?directory=${encodeURIComponent(first)}`] },
    );
  } finally {
    user.cleanup();
    rmSync(base, { recursive: true, force: true });
  }
});
