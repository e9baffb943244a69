// The main window as the desktop sees it: its place on screen and its icon,
// which is the launcher's at the same size, pixel for pixel.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pngPixels } from "../icons/png.mjs";
import { makeHome, waitFor, withHost } from "./harness.mjs";

const APP_ID = "dev.halvi.desktop";

test("a saved place off every monitor is brought back onto the screen, and the window carries the launcher's icon", async () => {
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
    // One ARGB number a pixel after the width and height.
    const [width, height, ...argb] = execFileSync("xprop", ["-id", id, "-notype", "32c", "_NET_WM_ICON"], {
      encoding: "utf8",
    })
      .split("=")[1]
      .split(",")
      .map((n) => Number(n) >>> 0);
    const launcher = pngPixels(readFileSync(new URL("../../packaging/icons/32.png", import.meta.url)));
    assert.deepEqual([width, height], [launcher.width, launcher.height]);
    const rgba = Buffer.alloc(width * height * 4);
    argb
      .slice(0, width * height)
      .forEach((p, k) => rgba.set([(p >>> 16) & 255, (p >>> 8) & 255, p & 255, p >>> 24], k * 4));
    assert.ok(rgba.equals(launcher.px), "the window icon is the launcher's 32-pixel icon");
  }, user);
});
