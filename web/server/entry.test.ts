import { describe, expect, it } from "vitest";
import {
  isLocalHost,
  normalizeServerUrl,
  projectsKey,
  readStoredEntry,
  serverName,
  ServerIdentity,
  type ServerEntry,
} from "./entry";

describe("server addresses", () => {
  it.each<[string, string | undefined]>([
    ["  10.0.0.5:4096/ ", "http://10.0.0.5:4096"],
    ["https://10.0.0.5///", "https://10.0.0.5"],
    ["HTTPS://10.0.0.5", "http://HTTPS://10.0.0.5"],
    ["http://localhost:4096", "http://localhost:4096"],
    ["   ", undefined],
    ["", undefined],
  ])("normalizeServerUrl(%j) is %j", (text, expected) => expect(normalizeServerUrl(text)).toBe(expected));

  it.each<[string, string, string]>([
    ["sidecar", "sidecar", "local"],
    ["a local URL", "http://localhost:4096", "local"],
    ["a loopback URL", "http://127.0.0.1:5000", "local"],
    ["an IPv6 loopback URL", "http://[::1]:4096", "local"],
    ["an IPv6 loopback URL without a port", "https://[::1]/", "local"],
    ["another IPv6 address", "http://[::2]:4096", "http://[::2]:4096"],
    ["a remote URL", "http://10.0.0.5:4096", "http://10.0.0.5:4096"],
    ["an ssh key", "ssh:box", "ssh:box"],
    ["an empty key", "", ""],
  ])("projectsKey of %s", (_label, key, expected) => expect(projectsKey(key)).toBe(expected));

  it("isLocalHost compares the whole host name", () => {
    expect(isLocalHost("http://localhost:1")).toBe("local");
    expect(isLocalHost("https://127.0.0.1")).toBe("local");
    expect(isLocalHost("http://[::1]:4096")).toBe("local");
    expect(isLocalHost("http://localhost.example:1")).toBeUndefined();
    expect(isLocalHost("http://user@10.0.0.5:1")).toBeUndefined();
  });
});

describe("entries", () => {
  const http = { url: "https://box.test:4096/" };
  it.each<[ServerEntry, string, string, string]>([
    [
      { type: "sidecar", variant: "base", http, displayName: "Local Server" },
      "sidecar",
      "Local Server",
      "box.test:4096",
    ],
    [{ type: "sidecar", variant: "wsl", distro: "Debian", http }, "wsl:Debian", "box.test:4096", "box.test:4096"],
    [{ type: "http", http }, "https://box.test:4096/", "box.test:4096", "box.test:4096"],
    [{ type: "ssh", host: "box", http, displayName: "Box" }, "ssh:box", "Box", "box.test:4096"],
  ])("%j: key, name and address name", (entry, key, name, plain) => {
    expect(ServerIdentity.key(entry)).toBe(key);
    expect(serverName(entry)).toBe(name);
    expect(serverName(entry, true)).toBe(plain);
  });

  it("serverName of nothing is empty", () => expect(serverName(undefined)).toBe(""));

  it.each<[unknown, ServerEntry | undefined]>([
    ["http://a.test", { type: "http", http: { url: "http://a.test" } }],
    [
      { url: "http://b.test", username: "u" },
      { type: "http", http: { url: "http://b.test", username: "u" } },
    ],
    [
      { type: "http", http: { url: "http://c.test" }, displayName: "C" },
      { type: "http", http: { url: "http://c.test" }, displayName: "C" },
    ],
    ["", undefined],
    [42, undefined],
    [{ type: "http" }, undefined],
    [{ name: "no url" }, undefined],
  ])("reads the stored form %j", (value, expected) => expect(readStoredEntry(value)).toEqual(expected));
});
