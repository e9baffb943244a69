// The interface's language in the real window: a stored locale's texts come
// from its own script, served by the host, and are what the window shows.
// Uses the page's test hook `window.__halviTest`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor, makeHome } from "./harness.mjs";
import { oneStart, requestClose, waitForExit } from "./app-life.mjs";

// English texts that German translates differently.
function englishOnly() {
  const dir = new URL("../../web/i18n/dictionaries/", import.meta.url).pathname;
  const out = new Set();
  for (const family of ["app", "ui", "desktop"]) {
    const read = (locale) => JSON.parse(readFileSync(join(dir, locale, `${family}.json`), "utf8"));
    const en = read("en");
    const de = read("de");
    for (const [key, text] of Object.entries(en)) if (de[key] !== undefined && de[key] !== text) out.add(text.trim());
  }
  // A text with parameters matches whatever fills them.
  const escape = (s) => s.replace(/[.*+?^$()|[\]\\]/g, "\\$&");
  const pattern = (t) =>
    new RegExp(
      `^${t
        .split(/\{\w+\}/)
        .map(escape)
        .join(".+")}$`,
      "s",
    );
  const patterns = [...out].filter((t) => /\{\w+\}/.test(t)).map(pattern);
  return { has: (text) => out.has(text) || patterns.some((p) => p.test(text)) };
}

const hooked = (driver) =>
  waitFor(() => driver.executeScript("return !!window.__halviTest?.persisted"), "the page's test hook", 40000);

// What the window shows: its language and the names of its controls.
const seen = (driver) =>
  driver.executeScript(`return {
    lang: document.documentElement.lang,
    labels: [...document.querySelectorAll("[aria-label]")].map((e) => e.getAttribute("aria-label")),
  }`);
const showing = (driver, label) => waitFor(async () => (await seen(driver)).labels.includes(label), label, 40000);

test("a stored locale is shown after a restart, in place of English", async () => {
  const user = makeHome();
  try {
    await oneStart(user, {}, async ({ driver }, { port }) => {
      await hooked(driver);
      await showing(driver, "Open project");
      assert.equal((await seen(driver)).lang, "en");
      const flushed = await driver.executeAsyncScript(`const done = arguments[0];
        const t = window.__halviTest;
        const [, set] = t.persisted(t.Persist.global("language"), t.createStore({ locale: "en" }), t.platform);
        set("locale", "de");
        t.flushAll().then(done, (e) => done(String(e)));`);
      assert.equal(flushed, true);
      await requestClose(driver);
      await waitForExit(port);
    });

    await oneStart(user, {}, async ({ driver }) => {
      await hooked(driver);
      await showing(driver, "Projekt öffnen");
      const german = await seen(driver);
      assert.equal(german.lang, "de");
      assert.deepEqual(
        german.labels.filter((l) => ["Command palette", "Open project"].includes(l)),
        [],
        "English beside the German texts",
      );
      // Every text the page put up from its first render on was German: none
      // is an English text that German translates differently.
      const texts = await driver.executeScript("return window.__halviTest.texts");
      assert.ok(texts.includes("Projekt öffnen"), "the German texts were recorded");
      const english = englishOnly();
      assert.deepEqual(
        texts.filter((t) => english.has(t)),
        [],
        "English shown before or beside the German texts",
      );
    });
  } finally {
    user.cleanup();
  }
});
