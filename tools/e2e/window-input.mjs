// The real pointer and keyboard on the main window, through the X server: what
// a person's mouse and keys do, where WebDriver's own clicks would first
// scroll their target into view and so hide a control that lies off screen.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { waitFor } from "./harness.mjs";

export const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();

export const mainWindowId = () =>
  waitFor(() => {
    try {
      return xdotool("search", "--onlyvisible", "--name", "^Halvi$").split("\n")[0];
    } catch {
      return null;
    }
  }, "the main window");

/**
 * The main window under the real pointer and keyboard. `click` and `move` take
 * page coordinates, mapped to the screen by watching where a real pointer
 * move lands in the page (again after `resize`, which sets the window's size
 * and waits for the page to take it).
 */
export async function realInput(driver) {
  const id = await mainWindowId();
  let offset = null;

  const calibrate = async () => {
    xdotool("windowfocus", "--sync", id);
    const geometry = Object.fromEntries(
      xdotool("getwindowgeometry", "--shell", id)
        .split("\n")
        .map((l) => l.split("=")),
    );
    await driver.executeScript(`window.__lastPointer = null;
      window.addEventListener("mousemove", (e) => (window.__lastPointer = [e.clientX, e.clientY, e.screenX, e.screenY]), true);`);
    const at = [Number(geometry.X) + 40, Number(geometry.Y) + 40];
    // Two moves, so that the pointer moves even when it rests at the spot.
    // (Waiting for a move with --sync never ends when it is already there.)
    xdotool("mousemove", String(at[0] + 1), String(at[1] + 1));
    xdotool("mousemove", String(at[0]), String(at[1]));
    // The second move's event: its screen position is the spot.
    const seen = await waitFor(async () => {
      const p = await driver.executeScript("return window.__lastPointer");
      return p && p[2] === at[0] && p[3] === at[1] ? p : null;
    }, "a real pointer move in the page");
    offset = [at[0] - seen[0], at[1] - seen[1]];
  };

  await calibrate();
  const screenOf = (x, y) => [Math.round(x + offset[0]), Math.round(y + offset[1])].map(String);

  return {
    id,
    async resize(width, height) {
      xdotool("windowsize", "--sync", id, String(width), String(height));
      await waitFor(async () => {
        const [w, h] = await driver.executeScript("return [outerWidth, outerHeight]");
        return w === width && h === height;
      }, `the window at ${width}x${height}`);
      await calibrate();
    },
    calibrate,
    move(x, y) {
      xdotool("mousemove", ...screenOf(x, y));
    },
    click(x, y) {
      xdotool("mousemove", ...screenOf(x, y));
      xdotool("click", "1");
    },
    key(...keys) {
      xdotool("windowfocus", "--sync", id);
      for (const k of keys) xdotool("key", "--clearmodifiers", k);
    },
    type(text) {
      xdotool("windowfocus", "--sync", id);
      xdotool("type", "--delay", "10", text);
    },
  };
}

/** The centre of the element `selector` picks, in page coordinates, or null. */
export const centreOf = (driver, selector) =>
  driver.executeScript(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     const r = el.getBoundingClientRect();
     return r.width > 0 && r.height > 0 ? [r.left + r.width / 2, r.top + r.height / 2] : null;`,
    selector,
  );

/**
 * Clicks the element `selector` picks with the real pointer, once it is laid
 * out and has stayed in place for a moment: a centred dialog moves when what
 * it holds grows, as a person's aim would follow it.
 */
export async function clickOn(driver, input, selector) {
  let last = null;
  const at = await waitFor(async () => {
    const now = await centreOf(driver, selector);
    const still = now && last && now[0] === last[0] && now[1] === last[1];
    last = now;
    if (!still) await new Promise((r) => setTimeout(r, 100));
    return still ? now : null;
  }, `${selector} laid out and still`);
  input.click(at[0], at[1]);
}

/** The control's box lies in the viewport and a point at its centre hits it. */
export async function assertReachable(driver, selector) {
  const m = await driver.executeScript(
    `const el = document.querySelector(arguments[0]);
     const r = el.getBoundingClientRect();
     const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
     return { box: [r.left, r.top, r.right, r.bottom], viewport: [innerWidth, innerHeight], hit: el === hit || el.contains(hit) };`,
    selector,
  );
  const [l, t, r, b] = m.box;
  assert.ok(l >= 0 && t >= 0 && r <= m.viewport[0] && b <= m.viewport[1] && r > l && b > t, `${selector} ${m.box}`);
  assert.ok(m.hit, `${selector} is what a click at its centre hits`);
}
