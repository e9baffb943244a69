// The program as an install leaves it: the files where the rules put them,
// desktop files that the desktop's validators accept, and the installed host,
// given the stand-in explicitly, reaching the done phase with its resources,
// its link handler and the guard of its sidecar taken from the installed layout.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BUILD, invoke, launch, makeHome, waitFor } from "./harness.mjs";
import { APP_ID, SIDECAR_NAME, hostRunning, requestClose, sidecarPids, startup } from "./app-life.mjs";

const run = (cmd, args, options = {}) => execFileSync(cmd, args, { encoding: "utf8", stdio: "pipe", ...options });

// The sidecar started as APPDIR's bin/halvi-cli, serving `port`.
const appdirSidecar = (port) => sidecarPids(port, (argv) => argv[0].endsWith("/bin/halvi-cli"))[0];

// The build may be configured to ship a sidecar; by default it ships none.
function shipsSidecar() {
  const cache = readFileSync(join(BUILD, "CMakeCache.txt"), "utf8");
  return /^HALVI_INSTALL_STANDIN:BOOL=ON$/m.test(cache) || /^HALVI_SIDECAR:FILEPATH=.+$/m.test(cache);
}

test("an install into a staging directory: layout, valid desktop files, and the installed host at work", async () => {
  const stage = mkdtempSync(join(tmpdir(), "halvi-install-"));
  const user = makeHome();
  try {
    run("cmake", ["--install", BUILD, "--prefix", "/usr"], { env: { ...process.env, DESTDIR: stage } });
    const usr = join(stage, "usr");
    const program = join(usr, "lib/halvi/halvi-desktop");

    assert.equal(readlinkSync(join(usr, "bin/halvi-desktop")), "../lib/halvi/halvi-desktop");
    const expected = [
      "lib/halvi/halvi-desktop",
      "lib/halvi/halvi-guard",
      "share/halvi/open-source-licenses.txt",
      `share/applications/${APP_ID}.desktop`,
      `share/metainfo/${APP_ID}.metainfo.xml`,
      `share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
      ...[16, 24, 32, 48, 64, 128, 256, 512].map((s) => `share/icons/hicolor/${s}x${s}/apps/${APP_ID}.png`),
    ];
    for (const f of expected) assert.ok(existsSync(join(usr, f)), `not installed: ${f}`);
    assert.equal(
      readdirSync(join(usr, "lib/halvi")).some((n) => n.startsWith("halvi-cli")),
      shipsSidecar(),
      "a sidecar installed where the host would take it for the agent",
    );

    const launcher = join(usr, `share/applications/${APP_ID}.desktop`);
    assert.equal(run("desktop-file-validate", [launcher]).trim(), "", "desktop-file-validate complained");
    run("appstreamcli", ["validate", "--no-net", "--pedantic", join(usr, `share/metainfo/${APP_ID}.metainfo.xml`)]);
    const entry = readFileSync(launcher, "utf8");
    for (const line of [
      /^Exec=halvi-desktop %u$/m,
      /^Icon=dev\.halvi\.desktop$/m,
      /^Categories=Development;$/m,
      /^MimeType=x-scheme-handler\/halvi;$/m,
    ])
      assert.match(entry, line);

    // What the installed host is given: the stand-in through APPDIR, shipped
    // skills in its resource directory, an xdg-open that notes what it opens,
    // and the staging directory among the desktop's directories.
    const appdir = join(stage, "appdir");
    mkdirSync(join(appdir, "bin"), { recursive: true });
    const standin = join(BUILD, "sidecars", SIDECAR_NAME);
    symlinkSync(standin, join(appdir, "bin/halvi-cli"));
    mkdirSync(join(usr, "share/halvi/skills/gstack"), { recursive: true });
    writeFileSync(join(usr, "share/halvi/skills/gstack/VERSION"), "installed\n");
    const stubs = join(stage, "stubs");
    const opened = join(stage, "opened");
    mkdirSync(stubs);
    writeFileSync(join(stubs, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
    chmodSync(join(stubs, "xdg-open"), 0o755);
    const env = {
      APPDIR: appdir,
      // The desktop ignores a launcher whose program is not on PATH.
      PATH: `${stubs}:${join(usr, "bin")}:${process.env.PATH}`,
      XDG_DATA_DIRS: `${join(usr, "share")}:/usr/local/share:/usr/share`,
    };

    const app = await launch({ env: { ...user.env, ...env }, binary: program });
    let sidecar;
    try {
      const { driver } = app;
      const { phases, data } = await startup(driver);
      assert.equal(phases.at(-1), "done");
      assert.match(await driver.executeScript("return location.href"), /^halvi-app:\/\/localhost\//);
      sidecar = appdirSidecar(new URL(data.url).port);
      assert.ok(sidecar, "no sidecar from APPDIR serves the port");
      assert.equal(readlinkSync(`/proc/${sidecar}/exe`), standin, "the agent is not the one given through APPDIR");
      // The installed guard, beside the installed host, watches the sidecar's group.
      const group = readFileSync(`/proc/${sidecar}/stat`, "utf8").split(") ").at(-1).split(" ")[2];
      const guard = join(usr, "lib/halvi/halvi-guard");
      const guarded = readdirSync("/proc").some((pid) => {
        try {
          return (
            readlinkSync(`/proc/${pid}/exe`) === guard &&
            readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[1] === group
          );
        } catch {
          return false;
        }
      });
      assert.ok(guarded, "no installed guard watches the sidecar's group");
      const appData = join(user.env.XDG_DATA_HOME, APP_ID);
      assert.equal(readFileSync(join(appData, "bundled/skills/gstack/VERSION"), "utf8"), "installed\n");

      assert.deepEqual(await invoke(driver, "open_open_source_licenses"), { ok: null });
      const licences = await waitFor(() => existsSync(opened) && readFileSync(opened, "utf8"), "xdg-open");
      assert.equal(licences, `${join(usr, "share/halvi/open-source-licenses.txt")}\n`);

      // The installed launcher handles halvi: links; the host wrote no
      // handler entry of its own beside it.
      const mimeapps = join(user.env.XDG_CONFIG_HOME, "mimeapps.list");
      await waitFor(
        () =>
          existsSync(mimeapps) && readFileSync(mimeapps, "utf8").includes(`x-scheme-handler/halvi=${APP_ID}.desktop`),
        "the launcher to become the link handler",
      );
      assert.ok(!existsSync(join(user.env.XDG_DATA_HOME, "applications/halvi-handler.desktop")));

      await requestClose(driver);
      await waitFor(() => !hostRunning(), "the host to end", 20000);
      await waitFor(() => !existsSync(`/proc/${sidecar}`), "the sidecar to end", 5000);
    } finally {
      await app.stop();
      if (sidecar && existsSync(`/proc/${sidecar}`)) process.kill(sidecar, "SIGKILL");
    }
  } finally {
    user.cleanup();
    rmSync(stage, { recursive: true, force: true });
  }
});
