import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPlatform, type Platform } from "./platform";
import { resetStorages, UNSAVED_CLOSE_QUESTION } from "./persist/lifecycle";
import { resetStores } from "./persist/store";
import { usePlatform } from "./platform-context";
import { resetNotifications } from "./plugins/notification";
import { resetOsType } from "./plugins/os";
import { installFakeHost, type FakeHost } from "./testing/fake-host";

let host: FakeHost;
let platform: Platform;
let clicked: (string | undefined)[];

beforeEach(() => {
  host = installFakeHost();
  host.on("plugin:os|os_type", () => "linux");
  resetOsType();
  resetNotifications();
  clicked = [];
  platform = createPlatform({ onNotificationClick: (href) => clicked.push(href) });
  host.calls = [];
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("openLink", () => {
  const OPEN_URL = "plugin:opener|open_url";
  const SHELL = "plugin:shell|open";
  it.each([
    ["https://example.com", [], [OPEN_URL], "resolves"],
    ["https://example.com", [OPEN_URL], [OPEN_URL], "opener failed"],
    ["mailto:a@b.c", [], [OPEN_URL], "resolves"],
    ["file:///etc/passwd", [OPEN_URL], [OPEN_URL, SHELL], "resolves"],
    ["vscode://file/x", [OPEN_URL, SHELL], [OPEN_URL, SHELL], "shell failed"],
  ])("%s with failing %j calls %j and %s", async (url, failing, calls, outcome) => {
    host.on(OPEN_URL, () => null).on(SHELL, () => null);
    if (failing.includes(OPEN_URL)) host.fail(OPEN_URL, "opener failed");
    if (failing.includes(SHELL)) host.fail(SHELL, "shell failed");
    const result = platform.openLink(url);
    if (outcome === "resolves") await expect(result).resolves.toBeUndefined();
    else await expect(result).rejects.toBe(outcome);
    expect(host.calls).toEqual(calls.map((cmd) => ({ cmd, args: cmd === SHELL ? { path: url } : { url } })));
  });
});

describe("notify", () => {
  type Answer = boolean | string | "throws" | undefined;
  const answer = (cmd: string, value: Answer) => {
    if (value === "throws") host.fail(cmd, "unavailable");
    else host.on(cmd, () => value ?? null);
  };

  it.each([
    // page permission, plugin granted, request answer, focused → shown, asked the plugin, requested
    ["granted", undefined, undefined, false, true, false, false],
    ["granted", undefined, undefined, true, false, false, false],
    ["default", true, undefined, false, true, true, false],
    ["default", false, "granted", false, true, true, true],
    ["default", false, "denied", false, false, true, true],
    ["denied", undefined, "granted", false, true, false, true],
    ["denied", undefined, "default", false, false, false, true],
    ["default", "throws", undefined, false, false, true, false],
    ["granted", undefined, undefined, "throws", true, false, false],
  ] as const)(
    "page %s, plugin %s, request %s, focused %s → shown %s",
    async (page, granted, requested, focused, shown, asked, request) => {
      vi.stubGlobal("Notification", { permission: page });
      vi.spyOn(document, "hasFocus").mockReturnValue(false);
      answer("plugin:notification|is_permission_granted", granted);
      answer("plugin:notification|request_permission", requested);
      answer("plugin:window|is_focused", focused);
      host.on("plugin:notification|notify", () => null);
      await platform.notify("Done", "The agent finished", "/p/session/ses_1");
      expect(host.names().includes("plugin:notification|notify")).toBe(shown);
      expect(host.names().includes("plugin:notification|is_permission_granted")).toBe(asked);
      expect(host.names().includes("plugin:notification|request_permission")).toBe(request);
    },
  );

  it("with the focus query failing, a focused document shows nothing", async () => {
    vi.stubGlobal("Notification", { permission: "granted" });
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    host.fail("plugin:window|is_focused", "no window");
    host.on("plugin:notification|notify", () => null);
    await platform.notify("Done");
    expect(host.names()).not.toContain("plugin:notification|notify");
  });

  it("shows once in the background and a click brings the window to the page", async () => {
    vi.stubGlobal("Notification", { permission: "granted" });
    host.on("plugin:window|is_focused", () => false);
    host.on("plugin:notification|notify", () => null);
    for (const cmd of ["show", "unminimize", "set_focus"]) host.on(`plugin:window|${cmd}`, () => null);
    host.fail("plugin:window|unminimize", "not minimised");
    host.on("plugin:notification|remove_active", () => null);

    await platform.notify("Done", undefined, "/p/session/ses_1");
    const [{ options }] = host.callsOf("plugin:notification|notify") as [{ options: any }];
    expect(options).toEqual({
      id: options.id,
      title: "Done",
      body: "",
      icon: new URL("/favicon-96x96-v3.png", location.href).href,
    });

    host.emit("notification://clicked", { id: options.id });
    await vi.waitFor(() => expect(host.names()).toContain("plugin:notification|remove_active"));
    expect(host.calls.slice(-4).map((c) => c.cmd)).toEqual([
      "plugin:window|show",
      "plugin:window|unminimize",
      "plugin:window|set_focus",
      "plugin:notification|remove_active",
    ]);
    expect(host.callsOf("plugin:window|set_focus")).toEqual([{ label: "main" }]);
    expect(host.callsOf("plugin:notification|remove_active")).toEqual([{ notifications: [{ id: options.id }] }]);
    expect(clicked).toEqual(["/p/session/ses_1"]);

    host.emit("notification://clicked", { id: options.id });
    expect(clicked).toHaveLength(1);
  });
});

describe("readClipboardImage", () => {
  const rgba = new Uint8Array([255, 0, 0, 255, 0, 0, 255, 128]);
  let painted: ImageData[];
  let blob: Blob | null;

  beforeEach(() => {
    painted = [];
    blob = new Blob(["\x89PNG"], { type: "image/png" });
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue({
      putImageData: (data: ImageData) => painted.push(data),
    } as unknown as CanvasRenderingContext2D);
    vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation((cb) => cb(blob));
    host.on("plugin:clipboard-manager|read_image", () => 5);
    host.on("plugin:image|rgba", () => btoa(String.fromCharCode(...rgba)));
    host.on("plugin:image|size", () => ({ width: 2, height: 1 }));
    host.on("plugin:resources|close", () => null);
  });

  it("paints the RGBA bytes and answers a PNG file", async () => {
    const file = await platform.readClipboardImage();
    expect(file).toBeInstanceOf(File);
    expect(file!.name).toMatch(/^pasted-image-\d+\.png$/);
    expect(file!.type).toBe("image/png");
    expect(painted).toHaveLength(1);
    expect([painted[0]!.width, painted[0]!.height]).toEqual([2, 1]);
    expect([...painted[0]!.data]).toEqual([...rgba]);
    expect(host.callsOf("plugin:image|rgba")).toEqual([{ rid: 5 }]);
    await vi.waitFor(() => expect(host.callsOf("plugin:resources|close")).toEqual([{ rid: 5 }]));
  });

  it.each([
    [
      "no image on the clipboard",
      () => host.fail("plugin:clipboard-manager|read_image", "The clipboard contents were not available"),
    ],
    ["no bytes", () => host.on("plugin:image|rgba", () => "")],
    ["bytes that do not fit the size", () => host.on("plugin:image|size", () => ({ width: 3, height: 3 }))],
    ["the encoder yields nothing", () => (blob = null)],
  ])("answers null for %s", async (_, arrange) => {
    arrange();
    expect(await platform.readClipboardImage()).toBeNull();
  });
});

describe("host-command members", () => {
  it.each([
    ["nothing saved", () => null, null],
    ["a saved URL", () => "http://10.0.0.2:4096", "http://10.0.0.2:4096"],
    [
      "a failing lookup",
      () => {
        throw "Failed to read settings";
      },
      null,
    ],
  ])("getDefaultServer with %s", async (_, handler, expected) => {
    host.on("get_default_server_url", handler);
    expect(await platform.getDefaultServer()).toBe(expected);
  });

  it("falls back where the table says a failure is replaced", async () => {
    host.fail("get_wsl_config", "boom").fail("get_display_backend", "boom");
    window.__HALVI__ = { wsl: true };
    expect(await platform.getWslEnabled()).toBe(true);
    delete window.__HALVI__;
    expect(await platform.getWslEnabled()).toBe(false);
    expect(await platform.getDisplayBackend()).toBeNull();
  });

  it("restart goes on when the sidecar cannot be stopped", async () => {
    host.fail("kill_sidecar", "no sidecar").on("plugin:process|restart", () => null);
    await platform.restart();
    expect(host.names()).toEqual(["kill_sidecar", "plugin:process|restart"]);
  });

  describe("restart with writes still waiting for their timer", () => {
    beforeEach(() => {
      vi.useFakeTimers();
      resetStores();
      resetStorages();
      host.on("kill_sidecar", () => null).on("plugin:process|restart", () => null);
    });
    afterEach(() => vi.useRealTimers());

    it("saves them before the sidecar stops and the process restarts", async () => {
      platform.storage("default.dat").setItem("a", "1");
      await platform.restart();
      expect(host.store.files.get("default.dat")).toEqual({ a: "1" });
      const names = host.names();
      expect(names.indexOf("plugin:store|save")).toBeLessThan(names.indexOf("kill_sidecar"));
      expect(names.slice(-2)).toEqual(["kill_sidecar", "plugin:process|restart"]);
    });

    it.each([
      [true, ["kill_sidecar", "plugin:process|restart"]],
      [false, []],
    ])("a failed save asks first; answer %s restarts with %j", async (yes, after) => {
      host.fail("stage_store", "Insufficient storage").on("plugin:dialog|confirm", () => yes);
      platform.storage("default.dat").setItem("a", "1");
      await platform.restart();
      expect(host.callsOf("plugin:dialog|confirm")).toEqual([
        { message: UNSAVED_CLOSE_QUESTION, title: "Halvi", kind: "warning" },
      ]);
      expect(host.names((c) => c === "kill_sidecar" || c.startsWith("plugin:process"))).toEqual(after);
    });
  });

  it("pickers send their defaults; wrappers pass null for a missing argument", async () => {
    host.on("plugin:dialog|open", () => null).on("plugin:dialog|save", () => "/tmp/x");
    for (const cmd of [
      "snapshot_project",
      "open_path",
      "generate_project_handoff",
      "get_project_runtime_status",
      "start_project_runtime",
    ])
      host.on(cmd, () => null);
    await platform.openDirectoryPickerDialog();
    await platform.openFilePickerDialog({ multiple: true, title: "Pick" });
    expect(await platform.saveFilePickerDialog()).toBe("/tmp/x");
    await platform.snapshotProject("/p");
    await platform.openPath("/p/a.txt");
    await platform.generateProjectHandoff("/p");
    await platform.getProjectRuntimeStatus("/p");
    await platform.startProjectRuntime("/p", "pnpm dev");
    expect(host.calls.map((c) => c.args)).toEqual([
      { options: { directory: true, multiple: false, title: "Choose a folder" } },
      { options: { directory: false, multiple: true, title: "Pick" } },
      { options: { title: "Save file", defaultPath: null } },
      { directory: "/p", projectName: null },
      { path: "/p/a.txt", appName: null },
      { directory: "/p", configuredCommand: null },
      { directory: "/p", configuredCommand: null },
      { directory: "/p", configuredCommand: "pnpm dev" },
    ]);
  });

  it("a wrapped command's failure rejects with its text", async () => {
    host.fail("ensure_directory", "Failed to create directory: denied");
    await expect(platform.ensureDirectory("/root/x")).rejects.toBe("Failed to create directory: denied");
  });

  it("the Platform context refuses use outside its provider", () => {
    expect(() => usePlatform()).toThrow("Platform context must be used within a context provider");
  });

  it("identity, update check and zoom", async () => {
    await vi.waitFor(() => expect(platform.os).toBe("linux"));
    expect(platform.platform).toBe("desktop");
    // The build's version is the one the identity file gives.
    const { readFileSync } = await import("node:fs");
    const app = JSON.parse(readFileSync("../config/app.json", "utf8")) as { version: string };
    expect(platform.version).toBe(app.version);
    expect(await platform.checkUpdate()).toEqual({ updateAvailable: false });
    expect(platform.webviewZoom()).toBe(1);
  });
});
