// Start-up as the user meets it: the phases and the connection data reach the
// page, the sidecar answers its health check with those credentials, and
// closing the window ends the host and its sidecar.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { HOST, makeHome, waitFor } from "./harness.mjs";
import { oneStart, sidecarPids, requestClose, waitForExit } from "./app-life.mjs";

const basic = (user, password) => "Basic " + Buffer.from(`${user}:${password}`).toString("base64");

async function health(url, authorization) {
  const res = await fetch(`${url}/global/health`, { headers: authorization ? { authorization } : {} });
  return { status: res.status, body: await res.text() };
}

// Each migration progress line re-sends sqlite_waiting; the page may come
// in after server_waiting. The phases never go back.
function assertInOrder(phases) {
  const order = ["server_waiting", "sqlite_waiting", "done"];
  assert.deepEqual(
    [...phases].sort((a, b) => order.indexOf(a) - order.indexOf(b)),
    phases,
    `phases out of order: ${phases}`,
  );
  assert.deepEqual(
    phases.filter((p) => p === "done"),
    ["done"],
    `done not exactly once: ${phases}`,
  );
}

test("first and second start: phases, credentials, health, and no sidecar after the close", async () => {
  const user = makeHome();
  // The sidecar gets the app's local-data directory as XDG_DATA_HOME, and
  // the host watches the database there. Slow migration steps keep the
  // database wait visible to the page.
  const db = join(user.env.XDG_DATA_HOME, "dev.halvi.desktop", "halvi", "halvi.db");
  // The stand-in's own watch of its parent is off: only the host's stop
  // signal can end it, and it notes who sent each signal.
  const signals = join(user.home, "sidecar-signals");
  // On the first start the database appears only once the page has seen the
  // wait (or the host's own 4 s limit has ended it), however slow the page.
  const hold = join(user.home, "release-migration");
  const env = { STANDIN_MIGRATION_HOLD: hold, STANDIN_PARENT_WATCH: "off", STANDIN_SIGNAL_FILE: signals };
  const release = async ({ driver }) => {
    await waitFor(
      async () => {
        const phases = await driver.executeScript("return window.__halviTest?.phases ?? []");
        return phases.includes("sqlite_waiting") || phases.includes("done");
      },
      "the page to see the database wait",
      40000,
    );
    writeFileSync(hold, "");
  };
  try {
    for (const first of [true, false]) {
      assert.equal(existsSync(db), !first);
      await oneStart(
        user,
        env,
        async ({ driver }, { phases, pageUrl, data }) => {
          assertInOrder(phases);
          if (first) assert.ok(phases.includes("sqlite_waiting"), `no database wait on the first start: ${phases}`);
          else
            assert.deepEqual(
              phases.filter((p) => p === "sqlite_waiting"),
              [],
              `database wait on the second start: ${phases}`,
            );
          assert.ok(existsSync(db), `the sidecar created no database at ${db}: ${phases}`);

          assert.match(data.url, /^http:\/\/127\.0\.0\.1:\d+$/);
          assert.equal(pageUrl, data.url);
          assert.equal(data.username, "halvi");
          assert.match(data.password, /^[0-9a-f-]{36}$/);

          const ok = await health(data.url, basic("halvi", data.password));
          assert.equal(ok.status, 200, ok.body);
          assert.equal(JSON.parse(ok.body).healthy, true);
          for (const auth of [undefined, basic("halvi", "wrong"), basic("other", data.password)])
            assert.equal((await health(data.url, auth)).status, 401, `accepted ${auth}`);

          const port = new URL(data.url).port;
          assert.equal(sidecarPids(port).length, 1, "one sidecar serves the port");
          rmSync(signals, { force: true });
          await requestClose(driver);
          await waitForExit(port);
          await assert.rejects(fetch(`${data.url}/global/health`), "the sidecar's port still answers");
          assert.equal(readFileSync(signals, "utf8"), "15 host\n", "the sidecar did not get SIGTERM from the host");
        },
        first ? { beforeDone: release } : {},
      );
    }
  } finally {
    user.cleanup();
  }
});

test("a database that never appears holds server_waiting until the wait gives up", async () => {
  const user = makeHome();
  // The health check waits until the page has joined, however late it comes
  // after the host's own 4 s database wait.
  const hold = join(user.home, "release-health");
  const release = async ({ driver }) => {
    await waitFor(
      async () => (await driver.executeScript("return window.__halviTest?.phases ?? []")).length > 0,
      "the page to join the start-up",
      40000,
    );
    writeFileSync(hold, "");
  };
  try {
    const env = { STANDIN_MIGRATION: "never", STANDIN_HEALTH_HOLD: hold };
    await oneStart(
      user,
      env,
      async ({ driver }, { phases, data }) => {
        assert.deepEqual(phases, ["server_waiting", "done"]);
        assert.equal((await health(data.url, basic("halvi", data.password))).status, 200);
        await requestClose(driver);
        await waitForExit(new URL(data.url).port);
      },
      { beforeDone: release },
    );
  } finally {
    user.cleanup();
  }
});

test("a migration line after done leaves a reloaded page's start-up at done", async () => {
  const user = makeHome();
  try {
    // "late": the last progress line comes 1.5 s after the sidecar listens,
    // when the start-up is already done.
    await oneStart(user, { STANDIN_MIGRATION: "late" }, async ({ driver }, { phases, data, port }) => {
      assert.equal(phases.at(-1), "done");
      await new Promise((r) => setTimeout(r, 2500));
      await driver.navigate().refresh();
      // The answer comes only once the phase is done; it does not depend on
      // the channel's values reaching the reloaded page.
      const again = await driver.executeAsyncScript(`
        const done = arguments[0];
        const rt = window.__HALVI_IPC__;
        const id = rt.registerChannel(() => {});
        rt.invoke("await_initialization", { events: { __channel__: id } }).then(done, (err) => done({ err }));
        setTimeout(() => done({ err: "no answer" }), 5000);`);
      assert.equal(again.url, data.url, JSON.stringify(again));
      await requestClose(driver);
      await waitForExit(port);
    });
  } finally {
    user.cleanup();
  }
});

// The launcher's startup variables belong to the window: the toolkit takes
// them out of the environment, the session's autostart id only as it starts,
// and no child of the host inherits them.
// With an autostart id the toolkit starts before the start-up task; without
// one the task starts first: both ways must leave the ids out.
const LAUNCHES = [
  { name: "a launcher's startup id", ids: { DESKTOP_STARTUP_ID: "halvi-test-launch" } },
  {
    name: "a session's autostart and a launcher's startup ids",
    ids: { DESKTOP_STARTUP_ID: "halvi-test-launch", DESKTOP_AUTOSTART_ID: "halvi-test-session" },
  },
];
for (const launch of LAUNCHES) {
  test(`the sidecar's environment holds none of ${launch.name}`, async () => {
    const user = makeHome();
    try {
      await oneStart(user, { ...launch.ids, HALVI_TEST_MARK: "kept" }, async ({ driver }, { port }) => {
        const [pid] = sidecarPids(port);
        const seen = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
        assert.ok(seen.includes("HALVI_TEST_MARK=kept"), "the sidecar lost the host's environment");
        assert.deepEqual(
          seen.filter((e) => /^DESKTOP_(STARTUP|AUTOSTART)_ID=/.test(e)),
          [],
          "the sidecar got the launcher's startup ids",
        );
        await requestClose(driver);
        await waitForExit(port);
      });
    } finally {
      user.cleanup();
    }
  });
}

// Processes whose environment names `home`: the host's children carry it.
function processesWithHome(home) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) found.push(Number(pid));
    } catch {}
  }
  return found;
}

// Without a display the host ends itself beside its running start-up task:
// with the toolkit's message and code, not by a crash in exit handlers.
test(
  "without a display the host ends with the toolkit's message and code, and no child outlives it",
  { timeout: 60000 },
  async () => {
    const user = makeHome();
    try {
      const env = { ...process.env, ...user.env };
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      const child = spawn(HOST, [], { env, stdio: ["ignore", "pipe", "pipe"] });
      let output = "";
      child.stdout.on("data", (d) => (output += d));
      child.stderr.on("data", (d) => (output += d));
      const [code, signal] = await once(child, "exit");
      assert.equal(signal, null, `the host ended by a signal:\n${output}`);
      assert.equal(code, 1, output);
      assert.match(output, /cannot open display/);
      // The login-shell probe it may have begun ends on its own, at once.
      await waitFor(() => processesWithHome(user.home).length === 0, "the host's children to end", 5000);
    } finally {
      user.cleanup();
    }
  },
);
