// The main window as the desktop sees it: its place on screen and its icon.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeHome, waitFor, withHost } from "./harness.mjs";

const APP_ID = "dev.halvi.desktop";

test("a saved place off every monitor is brought back onto the screen, and the window carries the compiled-in icon", async () => {
  const user = makeHome();
  const dir = join(user.env.XDG_CONFIG_HOME, APP_ID);
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, ".window-state.json"),
    JSON.stringify({ main: { width: 1000, height: 700, x: 5000, y: -4000, maximized: false, fullscreen: false } }),
  );
  await withHost(async ({ driver }) => {
    const place = () =>
      driver.executeScript("return [screenX, screenY, outerWidth, outerHeight, screen.width, screen.height]");
    const [x, y, w, h, sw, sh] = await waitFor(async () => {
      const p = await place();
      return p[2] === 1000 ? p : null;
    }, "the restored size");
    assert.ok(x >= 0 && x + w <= sw && y >= 0 && y + h <= sh, `window at ${x},${y} ${w}x${h} on ${sw}x${sh}`);

    const id = await waitFor(() => {
      try {
        return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Halvi$"], { encoding: "utf8" })
          .trim()
          .split("\n")[0];
      } catch {
        return null;
      }
    }, "the main window");
    assert.match(execFileSync("xprop", ["-id", id, "_NET_WM_ICON"], { encoding: "utf8" }), /Icon \(32 x 32\)/);
  }, user);
});
