// A user's project started for preview from the page: the host finds the
// dev server on the port its own processes listen on, which none of the
// project's files name, and never takes someone else's server for it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, makeHome, invoke } from "./harness.mjs";

// Asks the system for a free port once it is up, a little late, as real
// bundlers are.
const SERVER = `const http = require("http");
setTimeout(() => {
  const srv = http.createServer((req, res) => res.end("preview"));
  srv.listen(0, "127.0.0.1", () => console.log("listening on " + srv.address().port));
}, 1500);
`;

function makeProject(manifest) {
  const dir = mkdtempSync(join(tmpdir(), "halvi-project-"));
  writeFileSync(join(dir, "package.json"), JSON.stringify(manifest));
  writeFileSync(join(dir, "server.js"), SERVER);
  mkdirSync(join(dir, "node_modules"));
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

async function withAppAndProject(manifest, fn) {
  const user = makeHome();
  const project = makeProject(manifest);
  const app = await launch({ env: user.env });
  try {
    await fn(app, project.dir);
  } finally {
    await invoke(app.driver, "stop_project_runtime", { directory: project.dir }).catch(() => {});
    await app.stop();
    project.cleanup();
    user.cleanup();
  }
}

// Polls the status while it is starting; answers the first other status.
async function settled(driver, directory) {
  const deadline = Date.now() + 50000;
  for (;;) {
    const r = await invoke(driver, "get_project_runtime_status", { directory, configuredCommand: null });
    assert.equal(r.err, undefined, r.err);
    if (r.ok.phase !== "starting" || Date.now() > deadline) return r.ok;
    await new Promise((res) => setTimeout(res, 300));
  }
}

function serverPort(status) {
  const line = status.logs.map((e) => e.message).find((m) => /^listening on \d+$/.test(m));
  assert.ok(line, JSON.stringify(status.logs, null, 1));
  return Number(line.split(" ").at(-1));
}

function holdPort(port) {
  return new Promise((resolve) => {
    const srv = createServer((socket) => {
      socket.on("error", () => {}); // probes hang up at once
      socket.end("someone else\n");
    });
    srv.once("error", () => resolve(null)); // taken already: someone else's listener is there anyway
    srv.listen(port, "127.0.0.1", () => resolve(srv));
  });
}

test("the preview runs on the port the project's own server listens on", async () => {
  await withAppAndProject({ scripts: { dev: "node server.js" } }, async ({ driver }, directory) => {
    const started = await invoke(driver, "start_project_runtime", { directory, configuredCommand: null });
    assert.equal(started.err, undefined, started.err);
    assert.equal(started.ok.phase, "starting");
    assert.equal(started.ok.command, "npm run dev");

    const status = await settled(driver, directory);
    assert.equal(status.phase, "running", JSON.stringify(status, null, 1));
    const port = serverPort(status);
    assert.equal(status.previewUrl, `http://127.0.0.1:${port}`);
    assert.equal(await (await fetch(status.previewUrl)).text(), "preview");

    const stopped = await invoke(driver, "stop_project_runtime", { directory });
    assert.equal(stopped.ok.phase, "idle");
    await assert.rejects(fetch(status.previewUrl));
  });
});

test("an unrelated server on 5173 is not a vite project's preview", async () => {
  const theirs = await holdPort(5173);
  try {
    const manifest = { scripts: { dev: "node server.js" }, devDependencies: { vite: "5" } };
    await withAppAndProject(manifest, async ({ driver }, directory) => {
      const started = await invoke(driver, "start_project_runtime", { directory, configuredCommand: null });
      assert.equal(started.err, undefined, started.err);
      assert.equal(started.ok.phase, "starting", "5173 answers, but not from this project");

      const status = await settled(driver, directory);
      assert.equal(status.phase, "running", JSON.stringify(status, null, 1));
      const port = serverPort(status);
      assert.notEqual(port, 5173);
      assert.equal(status.previewUrl, `http://127.0.0.1:${port}`);
      const found = status.logs.filter((e) => e.message.startsWith("已检测到可打开的预览地址："));
      assert.deepEqual(
        found.map((e) => e.message),
        [`已检测到可打开的预览地址：http://127.0.0.1:${port}`],
      );
    });
  } finally {
    theirs?.close();
  }
});
