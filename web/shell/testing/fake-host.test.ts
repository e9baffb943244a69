import { beforeEach, describe, expect, test } from "vitest";
import { desktopCommands, pluginCommands } from "../bindings";
import { installFakeHost, type FakeHost, type HostAnswers } from "./fake-host";

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
});

// The rule the fake host's types read the host's names by, written out.
const spaced = (name: string, gap: string) => name.replace(/[A-Z]/g, (c) => gap + c.toLowerCase());

describe("typed fake host", () => {
  test("every binding calls the host by the name its handler is typed under", async () => {
    const expected: string[] = [];
    const calls: Promise<unknown>[] = [];
    const record = (name: string, fn: unknown) => {
      expected.push(name);
      calls.push((fn as () => Promise<unknown>)().catch(() => {}));
    };
    for (const [key, fn] of Object.entries(desktopCommands)) record(spaced(key, "_"), fn);
    for (const [plugin, commands] of Object.entries(pluginCommands))
      for (const [key, fn] of Object.entries(commands)) record(`plugin:${spaced(plugin, "-")}|${spaced(key, "_")}`, fn);
    await Promise.all(calls);
    expect(expected.length).toBeGreaterThan(90);
    expect(host.names()).toEqual(expected);
  });

  test("a handler must answer its command's type; a command outside the bindings takes any answer", () => {
    host
      .on("get_secret", ({ key }) => (key === "k" ? "v" : null))
      .on("set_secret", async () => "session" as const)
      .on("plugin:store|keys", () => ["a"])
      .on("plugin:deep-link|get_current", () => null)
      .on("plugin:updater|check", () => ({ anything: true }));
    // @ts-expect-error a number is no secret
    host.on("get_secret", () => 42);
    // @ts-expect-error the storage is "keyring" or "session"
    host.on("set_secret", () => "disk");
    // @ts-expect-error the keys are a list
    host.on("plugin:store|keys", () => "a");
    // @ts-expect-error a plugin command answers its own type too
    host.on("plugin:window|is_focused", async () => "yes");
    // @ts-expect-error the readiness answer has a url, a user name and a password
    host.on("await_initialization", () => ({ url: "http://127.0.0.1:1" }));
    const names: (keyof HostAnswers)[] = ["kill_sidecar", "open_open_source_licenses", "plugin:window-state|filename"];
    expect(names).toHaveLength(3);
  });
});
