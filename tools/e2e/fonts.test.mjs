// The interface's fonts in use in the real window: body text is drawn in
// Inter, code in the chosen mono font, and changing the font setting changes
// the family code is drawn in. Nothing forces a font to load here: a face
// that shows as loaded was loaded because the page used it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeHome, waitFor } from "./harness.mjs";
import { oneStart } from "./app-life.mjs";

const family = (driver, selector) =>
  driver.executeScript(`return getComputedStyle(document.querySelector(arguments[0])).fontFamily`, selector);
const loadedFaces = (driver) =>
  driver.executeScript(
    `return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, ""))`,
  );

test("body text is Inter, code follows the mono setting, and both faces are used", async () => {
  const user = makeHome();
  try {
    await oneStart(user, {}, async ({ driver }) => {
      await waitFor(
        () => driver.executeScript("return !!window.__halviTest?.settings?.ready()"),
        "the settings",
        40000,
      );
      // The rail is drawn anew as the home screen mounts: an element added before then goes with it.
      await waitFor(
        () =>
          driver.executeScript(
            `return !!document.querySelector('[data-component="home"]') && !!document.querySelector('[data-slot="sidebar-open-project"]')`,
          ),
        "the home screen",
        40000,
      );
      // Text in both: the rail's palette row, and a code element as message parts will show.
      await driver.executeScript(`const code = document.createElement("code");
        code.id = "e2e-code";
        code.textContent = "const x = 1; // Кириллица";
        document.querySelector('[data-slot="sidebar-main"]').append(code);`);
      assert.match(await family(driver, "body"), /^"?Inter"?,/);
      assert.match(await family(driver, '[data-slot="sidebar-main"]'), /^"?Inter"?,/);
      const mono = await driver.executeScript(
        `return getComputedStyle(document.documentElement).getPropertyValue("--font-family-mono").trim()`,
      );
      assert.equal(await family(driver, "#e2e-code"), mono);
      assert.match(mono, /^"JetBrains Mono Nerd Font"/);
      await waitFor(async () => {
        const faces = await loadedFaces(driver);
        return faces.includes("Inter") && faces.includes("JetBrains Mono Nerd Font");
      }, "the Inter and JetBrains Mono faces to load as the page draws with them");

      await driver.executeScript(`window.__halviTest.settings.appearance.setFont("hack")`);
      await waitFor(async () => /^"Hack Nerd Font"/.test(await family(driver, "#e2e-code")), "code in Hack");
      await waitFor(async () => (await loadedFaces(driver)).includes("Hack Nerd Font"), "the Hack face to load");
      assert.match(await family(driver, "body"), /^"?Inter"?,/);

      // The size row sizes monospace text: the kit's code and the framework's mono utility alike.
      await driver.executeScript(`const small = document.createElement("span");
        small.id = "e2e-mono-utility";
        small.className = "font-mono text-xs";
        small.textContent = "x";
        document.querySelector('[data-slot="sidebar-main"]').append(small);`);
      const size = (selector) =>
        driver.executeScript(`return getComputedStyle(document.querySelector(arguments[0])).fontSize`, selector);
      assert.equal(await size("#e2e-code"), "14px", "the default size");
      await driver.executeScript(`window.__halviTest.settings.appearance.setFontSize(19)`);
      await waitFor(async () => (await size("#e2e-code")) === "19px", "code at the new size");
      assert.equal(await size("#e2e-mono-utility"), "19px");
      assert.equal(await size("body"), await size('[data-slot="sidebar-main"]'), "interface text keeps its size");
    });
  } finally {
    user.cleanup();
  }
});
