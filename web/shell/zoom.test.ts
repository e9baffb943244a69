import { beforeEach, describe, expect, it } from "vitest";
import { resetOsType, loadOsType } from "./plugins/os";
import { installFakeHost, type FakeHost } from "./testing/fake-host";
import { handleZoomKey, resetZoom, webviewZoom } from "./zoom";

const press = (key: string, mods: KeyboardEventInit = { ctrlKey: true }) =>
  handleZoomKey(new KeyboardEvent("keydown", { key, ...mods }));

describe("zoom keys", () => {
  let host: FakeHost;
  const start = async (os: string | null, zoomSteps: string[] = []) => {
    host = installFakeHost();
    host.on("plugin:webview|set_webview_zoom", () => null);
    if (os) host.on("plugin:os|os_type", () => os);
    else host.fail("plugin:os|os_type", "unknown");
    resetOsType();
    resetZoom();
    await loadOsType();
    zoomSteps.forEach((k) => press(k));
    host.calls = [];
  };
  beforeEach(() => start("linux"));

  it.each([
    ["five raises from 1", [], ["=", "=", "=", "=", "="], 2, [1.2, 1.4, 1.6, 1.8, 2]],
    ["plus raises too", [], ["+"], 1.2, [1.2]],
    ["minus at the floor stays", ["-", "-", "-", "-"], ["-"], 0.2, [0.2]],
    ["zero resets", ["=", "="], ["0"], 1, [1]],
    ["other keys leave it", ["="], ["a", "1", "Enter"], 1.2, []],
  ])("%s", async (_, before, keys, expected, sent) => {
    await start("linux", before);
    keys.forEach((k) => press(k));
    expect(webviewZoom()).toBeCloseTo(expected);
    expect(host.callsOf("plugin:webview|set_webview_zoom").map((a) => a.value)).toEqual(sent);
  });

  it("clamps at 10", async () => {
    await start("linux", Array(60).fill("="));
    press("=");
    expect(webviewZoom()).toBe(10);
  });

  it("needs Control (Command on macOS) and a known system", async () => {
    press("=", {});
    press("=", { metaKey: true });
    expect(webviewZoom()).toBe(1);
    await start("macos");
    press("=", { ctrlKey: true });
    press("=", { metaKey: true });
    expect(webviewZoom()).toBeCloseTo(1.2);
    await start(null);
    press("=");
    expect(webviewZoom()).toBe(1);
    expect(host.calls.filter((c) => c.cmd.startsWith("plugin:webview"))).toEqual([]);
  });

  it("a failing webview still changes the factor", async () => {
    host.fail("plugin:webview|set_webview_zoom", "no webview");
    press("=");
    expect(webviewZoom()).toBeCloseTo(1.2);
  });
});
