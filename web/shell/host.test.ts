import { beforeEach, describe, expect, it } from "vitest";
import { desktopCommands, events } from "./host";
import { installFakeHost, type FakeHost } from "./testing/fake-host";

// Loosely typed: the table drives every method through one signature.
const cmds = desktopCommands as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;

describe("generated command bindings over the bridge", () => {
  let host: FakeHost;
  beforeEach(() => {
    host = installFakeHost();
  });

  it.each([
    ["killSidecar", [], "kill_sidecar", {}],
    ["openSettings", ["screen"], "open_settings", { permission: "screen" }],
    ["setDefaultServerUrl", [null], "set_default_server_url", { url: null }],
    ["setWslConfig", [{ enabled: true }], "set_wsl_config", { config: { enabled: true } }],
    ["checkAppExists", ["code"], "check_app_exists", { appName: "code" }],
    ["openPath", ["/tmp/a", "code"], "open_path", { path: "/tmp/a", appName: "code" }],
    ["openPath", ["/tmp/a", null], "open_path", { path: "/tmp/a", appName: null }],
    ["storeAsset", ["image/png", "AAAA"], "store_asset", { mime: "image/png", data: "AAAA" }],
    [
      "loadAsset",
      ["halvi-asset://localhost/x.png", "image/png"],
      "load_asset",
      { url: "halvi-asset://localhost/x.png", mime: "image/png" },
    ],
    ["stageStore", ["default.dat"], "stage_store", { name: "default.dat" }],
    ["snapshotProject", ["/p", null], "snapshot_project", { directory: "/p", projectName: null }],
    [
      "getProjectRuntimeStatus",
      ["/p", "npm run dev"],
      "get_project_runtime_status",
      { directory: "/p", configuredCommand: "npm run dev" },
    ],
    ["startProjectRuntime", ["/p", null], "start_project_runtime", { directory: "/p", configuredCommand: null }],
    ["gcAssets", [], "gc_assets", {}],
  ])("%s(%j) calls %s with %j", async (method, args, cmd, wire) => {
    host.on(cmd, () => "answer");
    await expect(cmds[method]!(...args)).resolves.toBe("answer");
    expect(host.calls).toEqual([{ cmd, args: wire }]);
  });

  it("rejects with the host's plain error text", async () => {
    host.fail("stage_store", "Invalid store name");
    await expect(cmds.stageStore!("../x.dat")).rejects.toBe("Invalid store name");
  });

  it("typed events listen, emit and address one window", async () => {
    const seen: unknown[] = [];
    const unlisten = await events.sqliteMigrationProgress.listen((p) => seen.push(p));
    host.emit("sqlite-migration-progress", { type: "InProgress", value: 40 });
    unlisten();
    host.emit("sqlite-migration-progress", { type: "Done" });
    expect(seen).toEqual([{ type: "InProgress", value: 40 }]);

    host.on("plugin:event|emit", () => null).on("plugin:event|emit_to", () => null);
    await events.loadingWindowComplete.emit(null);
    await events.loadingWindowComplete({ label: "main" }).emit(null);
    expect(host.calls).toEqual([
      { cmd: "plugin:event|emit", args: { event: "loading-window-complete", payload: null } },
      { cmd: "plugin:event|emit_to", args: { target: "main", event: "loading-window-complete", payload: null } },
    ]);
  });
});
