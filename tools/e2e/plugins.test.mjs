// The shell plugins in the real window: dialogs, clipboard, notifications
// (a stand-in daemon), deep links from a second launch, window state across
// a restart, and the process plugin's restart.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, writeFileSync, existsSync, mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { HOST, launch, makeHome, invoke, waitFor } from "./harness.mjs";
import { APP_ID, bus, busDaemon, nameHasOwner as hasOwner, namePid } from "./app-life.mjs";

const FIXTURES = new URL("./fixtures/", import.meta.url).pathname;

async function withApp(fn, { user = makeHome(), keepHome = false } = {}) {
  const app = await launch({ env: user.env });
  try {
    return await fn(app, user);
  } finally {
    await app.stop();
    // The instance is gone once it has given up its name on the bus. One that
    // outlives its driver is reported with its threads and ended by its id.
    await waitFor(() => !hasOwner(APP_ID), "the host to end", 15000).catch(() => {
      const pid = namePid(APP_ID);
      let threads = "";
      try {
        threads = execFileSync("gdb", ["-p", String(pid), "-batch", "-ex", "thread apply all bt 15"], {
          encoding: "utf8",
        });
      } catch (e) {
        threads = String(e);
      }
      console.error(`the host ${pid} did not end after its driver quit:\n${app.log.join("")}\n${threads}`);
      process.kill(pid, "SIGKILL");
    });
    // WebKit's helper processes may still be writing caches there: best effort.
    if (!keepHome) {
      try {
        user.cleanup();
      } catch {}
    }
  }
}

// Starts a call from the page without waiting for it; `answer(name)` reads it later.
async function start(driver, name, cmd, args) {
  await driver.executeScript(
    `window.__calls = window.__calls || {};
     const name = arguments[0];
     window.__HALVI_IPC__.invoke(arguments[1], arguments[2]).then(
       (ok) => (window.__calls[name] = { ok }), (err) => (window.__calls[name] = { err }));`,
    name,
    cmd,
    args,
  );
}
const answer = (driver, name) =>
  waitFor(() => driver.executeScript("return window.__calls && window.__calls[arguments[0]]", name), name);

// Records the page's events of one name in window.__events[name].
async function record(driver, event) {
  await driver.executeScript(
    `window.__events = window.__events || {};
     const e = arguments[0];
     window.__events[e] = [];
     window.__HALVI_IPC__.listen(e, (p) => window.__events[e].push(p));`,
    event,
  );
}
const events = (driver, event) => driver.executeScript("return window.__events[arguments[0]]", event);

function xdotool(...args) {
  return execFileSync("xdotool", args, { encoding: "utf8" }).trim();
}
// Focuses the dialog with that title and types keys into it.
async function answerDialog(title, ...keys) {
  const id = await waitFor(() => {
    try {
      return xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n")[0];
    } catch {
      return null;
    }
  }, `dialog "${title}"`);
  xdotool("windowfocus", "--sync", id);
  for (const k of keys) {
    if (k.type) xdotool("type", "--delay", "5", k.type);
    else xdotool("key", "--clearmodifiers", k);
  }
}

test("dialogs answer through their response while the loop keeps running", async () => {
  await withApp(async ({ driver }, user) => {
    await start(driver, "confirm", "plugin:dialog|confirm", {
      message: "Go on?",
      title: "Halvi question",
      kind: "warning",
    });
    // The main loop is not stuck in the dialog: other calls still answer.
    assert.deepEqual(await invoke(driver, "plugin:os|os_type"), { ok: "linux" });
    await answerDialog("Halvi question", "alt+y");
    assert.deepEqual(await answer(driver, "confirm"), { ok: true });

    await start(driver, "ask", "plugin:dialog|ask", { message: "Really?", title: "Halvi ask", kind: "info" });
    await answerDialog("Halvi ask", "alt+n");
    assert.deepEqual(await answer(driver, "ask"), { ok: false });

    // A message answers as soon as it is shown and stays until dismissed.
    assert.deepEqual(
      await invoke(driver, "plugin:dialog|message", { message: "Broken", title: "Halvi error", kind: "error" }),
      { ok: null },
    );
    await answerDialog("Halvi error", "Return");
    await waitFor(() => {
      try {
        xdotool("search", "--onlyvisible", "--name", "^Halvi error$");
        return false;
      } catch {
        return true;
      }
    }, "the message to close");

    await start(driver, "open", "plugin:dialog|open", {
      options: { directory: true, multiple: true, title: "Halvi pick" },
    });
    await answerDialog("Halvi pick", "Escape");
    assert.deepEqual(await answer(driver, "open"), { ok: null });

    const target = join(user.home, "out.txt");
    await start(driver, "saved", "plugin:dialog|save", { options: { title: "Halvi save", defaultPath: target } });
    await answerDialog("Halvi save", "Return");
    assert.deepEqual(await answer(driver, "saved"), { ok: target });

    await start(driver, "cancelled", "plugin:dialog|save", { options: { title: "Halvi save", defaultPath: target } });
    await answerDialog("Halvi save", "Escape");
    assert.deepEqual(await answer(driver, "cancelled"), { ok: null });
  });
});

test("a clipboard image is read as RGBA through a resource that is freed", async () => {
  await withApp(async ({ driver }) => {
    const empty = await invoke(driver, "plugin:clipboard-manager|read_image");
    assert.match(empty.err ?? "", /holds no image/);

    const owner = spawn("/usr/bin/python3", [join(FIXTURES, "clipboard-image.py")], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    try {
      await new Promise((resolve, reject) => {
        owner.stdout.on("data", (d) => String(d).includes("ready") && resolve());
        owner.once("exit", (code) => reject(new Error(`clipboard owner ended with ${code}`)));
      });
      const { ok: rid } = await invoke(driver, "plugin:clipboard-manager|read_image");
      assert.equal(typeof rid, "number");
      assert.deepEqual(await invoke(driver, "plugin:image|size", { rid }), { ok: { width: 3, height: 2 } });
      const { ok: rgba } = await invoke(driver, "plugin:image|rgba", { rid });
      assert.deepEqual([...Buffer.from(rgba, "base64")].slice(0, 12), [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255]);
      assert.equal(Buffer.from(rgba, "base64").length, 24);
      assert.deepEqual(await invoke(driver, "plugin:resources|close", { rid }), { ok: null });
      assert.deepEqual(await invoke(driver, "plugin:image|size", { rid }), { err: `Invalid resource id: ${rid}` });
    } finally {
      owner.kill("SIGTERM");
    }
  });
});

test("a notification reaches the daemon and its click comes back to the page", async () => {
  const log = join(makeHome().home, "notifications.log");
  const daemon = spawn("/usr/bin/python3", ["-m", "dbusmock", "--template", "notification_daemon", "-l", log], {
    stdio: "ignore",
  });
  try {
    await waitFor(() => hasOwner("org.freedesktop.Notifications"), "notification daemon");
    await withApp(async ({ driver }) => {
      assert.deepEqual(await invoke(driver, "plugin:notification|is_permission_granted"), { ok: true });
      assert.deepEqual(await invoke(driver, "plugin:notification|request_permission"), { ok: "granted" });
      await record(driver, "notification://clicked");
      const options = {
        id: 7,
        title: "Session done",
        body: "All tests pass",
        icon: "halvi-app://localhost/favicon-96x96-v3.png",
      };
      assert.deepEqual(await invoke(driver, "plugin:notification|notify", { options }), { ok: null });
      const sent = await waitFor(
        () => existsSync(log) && readFileSync(log, "utf8").match(/Notify "Halvi" 0 "" "Session done" "All tests pass"/),
        "Notify",
      );
      assert.ok(sent);
      // The daemon numbers its notifications from 1; the page gets its own id back.
      bus(
        "--dest",
        "org.freedesktop.Notifications",
        "--object-path",
        "/org/freedesktop/Notifications",
        "--method",
        "org.freedesktop.DBus.Mock.EmitSignal",
        "org.freedesktop.Notifications",
        "ActionInvoked",
        "us",
        "[<uint32 1>, <'default'>]",
      );
      await waitFor(async () => (await events(driver, "notification://clicked")).length === 1, "click event");
      assert.deepEqual(await events(driver, "notification://clicked"), [{ id: 7 }]);
      assert.deepEqual(await invoke(driver, "plugin:notification|remove_active", { notifications: [{ id: 7 }] }), {
        ok: null,
      });
      await waitFor(() => readFileSync(log, "utf8").includes("CloseNotification 1"), "CloseNotification");
    });
  } finally {
    daemon.kill("SIGTERM");
  }
});

test("a deep link from a second launch reaches the page and the second process ends", async () => {
  await withApp(async ({ driver }, user) => {
    assert.deepEqual(await invoke(driver, "plugin:deep-link|get_current"), { ok: null });
    await record(driver, "deep-link://new-url");
    const link = "halvi://open-project?directory=%2Ftmp%2Fproject";
    const second = spawn(HOST, [link], { env: { ...process.env, ...user.env }, stdio: "ignore" });
    const code = await new Promise((resolve) => second.once("exit", resolve));
    assert.equal(code, 0);
    await waitFor(async () => (await events(driver, "deep-link://new-url")).length === 1, "deep-link event");
    assert.deepEqual(await events(driver, "deep-link://new-url"), [[link]]);
    assert.deepEqual(await invoke(driver, "plugin:deep-link|get_current"), { ok: [link] });
    // The desktop knows the program as the scheme's handler.
    const entry = join(user.env.XDG_DATA_HOME, "applications", "halvi-handler.desktop");
    await waitFor(() => existsSync(entry), "the handler entry");
    assert.match(readFileSync(entry, "utf8"), /^MimeType=x-scheme-handler\/halvi;$/m);
    const defaults = join(user.env.XDG_CONFIG_HOME, "mimeapps.list");
    await waitFor(
      () =>
        existsSync(defaults) && readFileSync(defaults, "utf8").includes("x-scheme-handler/halvi=halvi-handler.desktop"),
      "the default handler",
    );
  });
});

test("window state survives a restart with its own configuration directory", async () => {
  const user = makeHome();
  const dir = join(user.env.XDG_CONFIG_HOME, APP_ID);
  const file = join(dir, ".window-state.json");
  const outer = (driver) => driver.executeScript("return [window.outerWidth, window.outerHeight]");
  try {
    mkdirSync(dir, { recursive: true });
    writeFileSync(
      file,
      JSON.stringify({ main: { width: 1111, height: 777, x: 20, y: 10, maximized: false, fullscreen: false } }),
    );
    await withApp(
      async ({ driver }) => {
        assert.deepEqual(
          await waitFor(async () => ((await outer(driver))[0] === 1111 ? outer(driver) : null), "restored size"),
          [1111, 777],
        );
        await driver.manage().window().setRect({ width: 1234, height: 800 });
        await waitFor(async () => (await outer(driver))[0] === 1234, "resize");
        // An ordinary exit: the state is written on the way out.
        await invoke(driver, "plugin:process|exit", { code: 0 }).catch(() => {});
        await waitFor(() => JSON.parse(readFileSync(file, "utf8")).main.width === 1234, "saved state");
      },
      { user, keepHome: true },
    );
    const saved = JSON.parse(readFileSync(file, "utf8")).main;
    assert.deepEqual([saved.width, saved.height, saved.maximized, saved.fullscreen], [1234, 800, false, false]);
    assert.equal("visible" in saved || "decorated" in saved, false);

    await withApp(
      async ({ driver }) => {
        assert.deepEqual(
          await waitFor(async () => ((await outer(driver))[0] === 1234 ? outer(driver) : null), "restored size"),
          [1234, 800],
        );
      },
      { user, keepHome: true },
    );
  } finally {
    try {
      user.cleanup();
    } catch {}
  }
});

test("a restart starts the program anew in place instead of handing over to the old instance", async () => {
  const user = makeHome();
  const app = await launch({ env: user.env });
  const owner = () => busDaemon("GetNameOwner", APP_ID).match(/'([^']+)'/)[1];
  const pidOf = () => namePid(APP_ID);
  let pid;
  try {
    const before = owner();
    pid = pidOf();
    await invoke(app.driver, "plugin:process|restart").catch(() => {});
    // The same process, registered anew under the application's name.
    await waitFor(() => {
      try {
        return owner() !== before;
      } catch {
        return false;
      }
    }, "the restarted instance");
    assert.equal(pidOf(), pid);
    assert.match(readFileSync(`/proc/${pid}/cmdline`, "utf8"), /halvi-desktop/);
  } finally {
    await app.stop();
    if (pid) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    await waitFor(() => !hasOwner(APP_ID), "the host to end", 15000).catch(() => {});
    try {
      user.cleanup();
    } catch {}
  }
});

test("links for a new window open in the desktop's default handler, not in the page", async () => {
  const user = makeHome();
  // A stand-in browser that writes down what it was asked to open.
  const opened = join(user.home, "opened.txt");
  const apps = join(user.env.XDG_DATA_HOME, "applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, "test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=sh -c 'echo "$1" >> ${opened}' sh %u\nMimeType=x-scheme-handler/https;\n`,
  );
  writeFileSync(
    join(user.env.XDG_CONFIG_HOME, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n",
  );
  const lines = () => (existsSync(opened) ? readFileSync(opened, "utf8").trim().split("\n") : []);
  await withApp(
    async ({ driver }) => {
      const before = await driver.getCurrentUrl();
      await driver.executeScript(`
      for (const [id, href, target] of [["blank", "https://example.com/blank", "_blank"], ["plain", "https://example.com/plain", ""],
                                        ["kept", "https://example.com/kept", "_blank"]]) {
        const a = document.createElement("a");
        a.id = id; a.href = href; a.textContent = id; if (target) a.target = target;
        a.style.cssText = "display:block;position:fixed;left:10px;top:" + (40 + 30 * document.querySelectorAll("a[id]").length) + "px;z-index:99999";
        document.body.appendChild(a);
      }
      // A click the page handles itself stays with the page.
      document.getElementById("kept").addEventListener("click", (e) => e.preventDefault());`);
      const { By, Key } = await import(new URL("../../web/node_modules/selenium-webdriver/index.js", import.meta.url));
      await driver.findElement(By.id("blank")).click();
      await waitFor(() => lines().length === 1, "the _blank link");
      await driver.findElement(By.id("kept")).click();
      await driver
        .actions()
        .keyDown(Key.CONTROL)
        .click(driver.findElement(By.id("plain")))
        .keyUp(Key.CONTROL)
        .perform();
      await waitFor(() => lines().length === 2, "the Ctrl-clicked link");
      await driver.executeScript(`window.open("https://example.com/window-open")`);
      await waitFor(() => lines().length === 3, "window.open");
      assert.deepEqual(lines(), [
        "https://example.com/blank",
        "https://example.com/plain",
        "https://example.com/window-open",
      ]);
      assert.equal(await driver.getCurrentUrl(), before);
    },
    { user },
  );
});
