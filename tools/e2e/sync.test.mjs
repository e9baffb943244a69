// The page's sync stores follow the stand-in through the real event stream:
// a session created through the API shows up in the directory's store, a
// burst of part deltas ends with the part's whole text, and a broken stream
// is reconnected and followed by a refresh of the global and directory stores.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeHome, waitFor } from "./harness.mjs";
import { oneStart } from "./app-life.mjs";

function sidecar(data) {
  const auth = "Basic " + Buffer.from(`${data.username || "ostrapod"}:${data.password}`).toString("base64");
  const call = async (method, path, { body, directory } = {}) => {
    const headers = { Authorization: auth };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (directory) headers["x-ostrapod-directory"] = encodeURIComponent(directory);
    const res = await fetch(data.url + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.ok(res.ok, `${method} ${path} answered ${res.status}`);
    return res.json();
  };
  return call;
}

// Reads the directory's store in the page; `expr` is a function of the store.
const store = (driver, directory, expr) =>
  driver.executeScript(
    `const sync = window.__halviTest?.globalSync;
     if (!sync || !sync.has(arguments[0])) return undefined;
     const [s] = sync.child(arguments[0], { pin: false, bootstrap: false });
     return (${expr})(s);`,
    directory,
  );

test("sessions, part deltas and a broken stream reach the page's directory store", async () => {
  const project = mkdtempSync(join(tmpdir(), "halvi-sync-project-"));
  const user = makeHome();
  try {
    await oneStart(user, {}, async ({ driver }, { data }) => {
      const api = sidecar(data);
      await waitFor(
        () => driver.executeScript("return window.__halviTest?.globalSync?.ready() === true"),
        "the global store",
      );
      // The page opens the directory as a directory route would.
      await driver.executeScript("window.__halviTest.globalSync.child(arguments[0], { pin: false })", project);
      await waitFor(
        async () => (await store(driver, project, "(s) => s.status")) === "complete",
        "the directory bootstrap",
      );

      const info = await api("POST", "/session", { body: { title: "From the API" }, directory: project });
      const listed = await waitFor(
        () => store(driver, project, `(s) => s.session.find((x) => x.id === ${JSON.stringify(info.id)})?.title`),
        "the created session in the page's store",
      );
      assert.equal(listed, "From the API");
      assert.equal(await store(driver, project, "(s) => s.sessionTotal"), 1);

      // Events missed while a stream is down are gone for good: the burst must
      // arrive on the connection it started on.
      const streams = async () => (await api("GET", "/standin/counts"))["global.event"] ?? 0;
      const opened = await streams();
      const burst = await api("POST", "/standin/burst", { body: { sessionID: info.id, count: 5000 } });
      let seen;
      const text = await waitFor(
        async () => {
          seen = await store(driver, project, `(s) => s.part[${JSON.stringify(burst.messageID)}]?.[0]?.text`);
          return seen === burst.text ? seen : undefined;
        },
        "the part's whole text",
        60000,
      ).catch(async (error) => {
        const reconnects = (await streams()) - opened;
        throw new Error(
          `${error.message}: ${seen?.length ?? "no"} of ${burst.text.length} characters, ${reconnects} reconnects`,
        );
      });
      assert.equal(text.length, burst.text.length);
      assert.equal(await streams(), opened, "the stream was not reopened during the burst");
      assert.equal(await store(driver, project, `(s) => s.message[${JSON.stringify(info.id)}]?.length`), 1);

      const before = await api("GET", "/standin/counts");
      // Broken off mid-body, as a lost connection would be.
      const killed = await api("POST", "/standin/kill-streams", { body: {} });
      assert.ok(killed.killed >= 1, "the page had a stream open");
      const after = await waitFor(async () => {
        const now = await api("GET", "/standin/counts");
        const grew = (op) => (now[op] ?? 0) > (before[op] ?? 0);
        return grew("global.event") && grew("project.list") && grew("project.current") ? now : undefined;
      }, "a reconnect followed by a global and a directory refresh");
      assert.ok(after["global.event"] > before["global.event"]);
      // The reconnected stream carries events again.
      const second = await api("POST", "/session", { body: { title: "After the drop" }, directory: project });
      await waitFor(
        () => store(driver, project, `(s) => s.session.some((x) => x.id === ${JSON.stringify(second.id)})`),
        "a session created after the reconnect",
      );
    });
  } finally {
    user.cleanup();
    rmSync(project, { recursive: true, force: true });
  }
});
