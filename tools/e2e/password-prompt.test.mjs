// Without a secret service on the bus a server password lives only as long
// as the run: after a restart the default server needs it again, its edit
// form asks for it, and once it is given the picker lists folders again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeHome, waitFor } from "./harness.mjs";
import { oneStart, startOtherServer } from "./app-life.mjs";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { By } = require("selenium-webdriver");

const PASSWORD = "asked-again-Pa55";

// A session bus of its own that activates nothing: no secret service answers on it.
async function startBareBus(dir) {
  const config = join(dir, "bus.conf");
  writeFileSync(
    config,
    `<busconfig><type>session</type><listen>unix:dir=${dir}</listen>
     <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
     </busconfig>`,
  );
  const child = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const address = await new Promise((resolve) => child.stdout.on("data", (d) => resolve(String(d).trim())));
  return { address, stop: () => child.kill("SIGTERM") };
}

const server = (driver, expr) => driver.executeScript(`return (${expr})(window.__halviTest.server)`);
const present = (driver, selector) => driver.executeScript(`return !!document.querySelector(arguments[0])`, selector);

function type(driver, label, value) {
  return driver.executeScript(
    `const label = [...document.querySelectorAll("label")].find((l) => l.textContent.trim() === arguments[0]);
     const input = document.getElementById(label.htmlFor) ?? label.parentElement.querySelector("input");
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     set.call(input, arguments[1]);
     input.dispatchEvent(new Event("input", { bubbles: true }));`,
    label,
    value,
  );
}

const buttonByText = (driver, text) =>
  driver.executeScript(
    `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0]);
     if (!b) return false;
     b.click();
     return true;`,
    text,
  );

test("a default server whose password went with the last run asks for it, and lists folders once given", async () => {
  const home = mkdtempSync(join(tmpdir(), "halvi-asked-"));
  mkdirSync(join(home, "a-project"));
  const remote = await startOtherServer(home, "asked", PASSWORD);
  const bus = await startBareBus(home);
  const env = { DBUS_SESSION_BUS_ADDRESS: bus.address };
  const user = makeHome();
  try {
    await oneStart(user, env, async ({ driver }) => {
      await waitFor(() => driver.executeScript("return !!window.__halviTest?.server?.ready()"), "the server list");
      await driver.executeScript("window.__halviTest.openServerDialog()");
      await waitFor(() => buttonByText(driver, "Add server"), "the dialog");
      await type(driver, "Server address", remote.url);
      await type(driver, "Username (optional)", "asked");
      await type(driver, "Password (optional)", PASSWORD);
      await buttonByText(driver, "Add server");
      await waitFor(async () => (await server(driver, "(s) => s.key()")) === remote.url, "the server to become active");
      await waitFor(() => server(driver, "(s) => s.healthy() === true"), "the server to answer healthy");
      await driver.executeAsyncScript(
        `const done = arguments[1]; window.__HALVI_IPC__.invoke("set_default_server_url", { url: arguments[0] }).then(done, done);`,
        remote.url,
      );
      await driver.executeAsyncScript("window.__halviTest.flushAll().then(arguments[0])");
    });

    await oneStart(user, env, async ({ driver }) => {
      await waitFor(() => driver.executeScript("return !!window.__halviTest?.server?.ready()"), "the server list");
      assert.equal(await server(driver, "(s) => s.key()"), remote.url);
      assert.equal(await server(driver, "(s) => s.current().http.password ?? null"), null, "a password survived");
      // The edit form asks, at the password field.
      await waitFor(
        () =>
          driver.executeScript(
            `return [...document.querySelectorAll("h2")].some((h) => h.textContent.trim() === "Edit server") &&
               document.activeElement?.type === "password"`,
          ),
        "the edit form focused at the password",
      );
      assert.equal(await server(driver, `(s) => s.needsPassword(${JSON.stringify(remote.url)})`), true);
      // It says why, over an empty password field.
      assert.deepEqual(
        await driver.executeScript(
          `return [document.querySelector('[data-slot="server-form-reason"]')?.textContent.trim(), document.activeElement.value]`,
        ),
        ["The password for this server was not kept from the last run. Type it again.", ""],
      );
      await driver.executeScript(`document.activeElement.blur()`);
      await type(driver, "Password (optional)", PASSWORD);
      await buttonByText(driver, "Save");
      await waitFor(
        () => server(driver, `(s) => !s.needsPassword(${JSON.stringify(remote.url)}) && s.healthy() === true`),
        "the password to be taken",
      );
      await waitFor(
        async () => !(await present(driver, '[data-component="dialog-select-server"]')),
        "the form to close",
      );
      // The picker lists the server's folders again.
      await waitFor(() => present(driver, '[data-slot="sidebar-open-project"]'), "the sidebar");
      await driver.findElement(By.css('[data-slot="sidebar-open-project"]')).click();
      await waitFor(() => present(driver, '[data-component="dialog-select-directory"]'), "the picker");
      const combobox = '[data-component="dialog-select-directory"] [role="combobox"]';
      await driver.findElement(By.css(combobox)).sendKeys(`${home}/`);
      await waitFor(
        () => present(driver, `[data-slot="list-item"][data-key="${join(home, "a-project")}"]`),
        "the server's folder",
      );
    });
  } finally {
    remote.stop();
    bus.stop();
    user.cleanup();
    rmSync(home, { recursive: true, force: true });
  }
});
