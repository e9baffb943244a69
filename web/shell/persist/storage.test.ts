import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, type FakeHost } from "../testing/fake-host";
import { GLOBAL_STORE } from "./names";
import { IMAGE_COMPOSER_KEY } from "./offload";
import { createStorage, onSaveFailure } from "./storage";
import { fallbackMessage, resetStores } from "./store";

const image = `data:image/png;base64,${"A".repeat(40 * 1024)}`;
const history = JSON.stringify({ entries: [{ dataUrl: image }] });
const ASSET = "halvi-asset://localhost/abc.png";

let host: FakeHost;
// The calls that change or protect files, in order.
const protocol = () =>
  host.names(
    (c) =>
      ![
        "plugin:store|get",
        "plugin:store|keys",
        "plugin:store|length",
        "recover_store",
        "migrate_store",
        "plugin:store|load",
      ].includes(c),
  );

beforeEach(() => {
  vi.useFakeTimers();
  host = installFakeHost();
  host.on("store_asset", () => ASSET);
  resetStores();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("write-behind storage", () => {
  it("a burst within 250 ms saves the last value once", async () => {
    const s = createStorage("default.dat");
    s.setItem("a", "1");
    await vi.advanceTimersByTimeAsync(100);
    s.setItem("a", "2");
    await vi.advanceTimersByTimeAsync(249);
    expect(host.names()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.store.files.get("default.dat")).toEqual({ a: "2" });
    expect(host.callsOf("plugin:store|set")).toEqual([{ rid: 100, key: "a", value: "2" }]);
  });

  it("opens once and saves through stage, save, commit, then the sweep", async () => {
    const s = createStorage("default.dat");
    s.setItem("a", "1");
    s.removeItem("b");
    await s.flush();
    expect(host.names()).toEqual([
      "recover_store",
      "migrate_store",
      "plugin:store|load",
      "plugin:store|set",
      "plugin:store|delete",
      "stage_store",
      "plugin:store|save",
      "commit_store",
      "gc_assets",
    ]);
    expect(host.callsOf("stage_store")).toEqual([{ name: "default.dat" }]);
    s.setItem("a", "2");
    await s.flush();
    expect(host.names((c) => c === "recover_store" || c === "plugin:store|load")).toHaveLength(2);
  });

  it.each(["stage_store", "plugin:store|save", "commit_store"])(
    "a failing %s recovers the file and keeps the write",
    async (step) => {
      host.store.files.set("default.dat", { a: "old" });
      const working = host.handlers.get(step)!;
      host.fail(step, `${step} failed`);
      host.fail("gc_assets", "never reached");
      const s = createStorage("default.dat");
      s.setItem("a", "new");
      await expect(s.flush()).rejects.toBe(`${step} failed`);
      const names = host.names();
      expect(names.slice(names.indexOf(step))).toEqual([step, "recover_store"]);
      expect(await s.getItem("a")).toBe("new");

      host.on(step, working);
      await vi.advanceTimersByTimeAsync(500);
      expect(host.store.files.get("default.dat")).toEqual({ a: "new" });
    },
  );

  it("retries after 0.5, 1, 2 and 4 s, then waits for the next change", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    host.fail("stage_store", "Insufficient storage");
    const s = createStorage("default.dat");
    s.setItem("a", "1");
    const attempts = () => host.callsOf("stage_store").length;
    const times: number[] = [];
    for (let t = 0; t <= 60_000; t += 50) {
      const before = attempts();
      await vi.advanceTimersByTimeAsync(50);
      if (attempts() > before) times.push(t + 50);
    }
    expect(times).toEqual([250, 750, 1750, 3750, 7750]);
    expect(error).toHaveBeenCalledWith(
      "Failed to persist Halvi store; write retained for retry",
      "Insufficient storage",
    );
    expect(await s.getItem("a")).toBe("1");

    host.on("stage_store", () => null);
    s.setItem("b", "2");
    await vi.advanceTimersByTimeAsync(250);
    expect(host.store.files.get("default.dat")).toEqual({ a: "1", b: "2" });
  });

  it.each([
    ["commit_store", "Not enough space on the data partition: 100 MiB free, 512 MiB kept in reserve"],
    ["stage_store", "Read-only file system"],
    ["commit_store", "Permission denied"],
  ])(
    "a save failing at %s tells its reason once, keeps the writes, and tells again after a save worked",
    async (step, reason) => {
      vi.spyOn(console, "error").mockImplementation(() => {});
      const heard: [string, string][] = [];
      const stop = onSaveFailure((store, why) => heard.push([store, why]));
      try {
        host.fail(step, reason);
        const s = createStorage("default.dat");
        s.setItem("a", "1");
        // The first failure is told at once; the retries do not tell it again.
        await vi.advanceTimersByTimeAsync(250);
        expect(heard).toEqual([["default.dat", reason]]);
        await vi.advanceTimersByTimeAsync(10_000);
        expect(heard).toHaveLength(1);
        expect(await s.getItem("a")).toBe("1");
        host.on(step, () => null);
        s.setItem("b", "2");
        await vi.advanceTimersByTimeAsync(250);
        expect(host.store.files.get("default.dat")).toEqual({ a: "1", b: "2" });
        host.fail(step, reason);
        s.setItem("c", "3");
        await vi.advanceTimersByTimeAsync(250);
        expect(heard).toHaveLength(2);
      } finally {
        stop();
      }
    },
  );

  it("clear drops pending writes and empties the store; later writes survive", async () => {
    host.store.files.set("default.dat", { old: "x" });
    const s = createStorage("default.dat");
    expect(await s.getItem("old")).toBe("x");
    s.setItem("a", "1");
    const cleared = s.clear();
    expect(await s.getItem("old")).toBeNull();
    s.setItem("b", "2");
    await cleared;
    expect(host.store.files.get("default.dat")).toEqual({});
    await vi.advanceTimersByTimeAsync(250);
    expect(host.store.files.get("default.dat")).toEqual({ b: "2" });
    expect(host.callsOf("plugin:store|set").map((a) => a.key)).toEqual(["b"]);
  });

  it("reads share one request, answer pending writes at once, and count keys after saving", async () => {
    host.store.files.set("default.dat", { a: "1" });
    const s = createStorage("default.dat");
    const [x, y] = await Promise.all([s.getItem("a"), s.getItem("a")]);
    expect([x, y]).toEqual(["1", "1"]);
    expect(host.callsOf("plugin:store|get")).toHaveLength(1);
    s.setItem("a", "2");
    s.setItem("c", "3");
    expect(await s.getItem("a")).toBe("2");
    expect(await s.getLength()).toBe(2);
    expect(await s.key(1)).toBe("c");
    expect(await s.key(5)).toBeNull();
  });

  it("a read overtaken by a write answers the write", async () => {
    host.store.files.set("default.dat", { a: "stored" });
    let release = () => {};
    host.on("plugin:store|get", () => new Promise((resolve) => (release = () => resolve("stored"))));
    const s = createStorage("default.dat");
    const read = s.getItem("a");
    await vi.advanceTimersByTimeAsync(0);
    s.setItem("a", "written");
    release();
    expect(await read).toBe("written");
  });

  it("a value that is JSON text crosses as that text; one that is not is still saved as a string", async () => {
    // Every escape JSON has, a pair, an escaped lone surrogate, raw non-ASCII and white space between tokens.
    const json =
      '{"e":"\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\ud83d\\ude00 \\ud800","raw":"été 日本 😀",\n\t"n":[1e300, -0.5, null, true]}';
    expect(() => JSON.parse(json)).not.toThrow();
    const s = createStorage("default.dat");
    s.setItem("json", json);
    s.setItem("plain", "not json");
    await s.flush();
    expect(host.store.files.get("default.dat")).toEqual({ json, plain: "not json" });
    const sets = host.calls.filter((c) => c.cmd === "plugin:store|set");
    expect(sets.map((c) => [c.args.key, c.jsonText])).toEqual([
      ["json", "value"],
      // Refused as JSON text, then sent as a plain string.
      ["plain", "value"],
      ["plain", undefined],
    ]);
  });
});

describe("images and backups", () => {
  it("backs the store up once per page before a save that moved images", async () => {
    const s = createStorage(GLOBAL_STORE);
    s.setItem("prompt-history", history);
    await s.flush();
    expect(protocol()).toEqual([
      "store_asset",
      "backup_store",
      "plugin:store|set",
      "stage_store",
      "plugin:store|save",
      "commit_store",
      "gc_assets",
    ]);
    expect(host.store.files.get(GLOBAL_STORE)).toEqual({
      "prompt-history": JSON.stringify({ entries: [{ dataUrl: ASSET }] }),
    });

    s.setItem("prompt-history", JSON.stringify({ entries: [{ dataUrl: image }, { dataUrl: image }] }));
    await s.flush();
    expect(host.callsOf("backup_store")).toHaveLength(1);
  });

  it("a save without images takes no backup", async () => {
    const s = createStorage(GLOBAL_STORE);
    s.setItem("layout", "{}");
    s.setItem("prompt-history", JSON.stringify({ entries: [{ dataUrl: "data:image/png;base64,AAAA" }] }));
    await s.flush();
    expect(host.names()).not.toContain("backup_store");
  });

  it("a failed backup blocks that save and is tried again", async () => {
    host.fail("backup_store", "Failed to write store backup: disk full");
    const s = createStorage(GLOBAL_STORE);
    s.setItem("prompt-history", history);
    await expect(s.flush()).rejects.toBe("Failed to write store backup: disk full");
    expect(host.names()).not.toContain("stage_store");
    host.on("backup_store", () => null);
    await s.flush();
    expect(host.callsOf("backup_store")).toHaveLength(2);
    expect(host.names()).toContain("commit_store");
  });

  it("the image composer's key is saved after a backup once it was read", async () => {
    const name = "ostrapod.workspace.-p.1.dat";
    host.store.files.set(name, { [IMAGE_COMPOSER_KEY]: "{}", other: "1" });
    const s = createStorage(name);
    await s.getItem(IMAGE_COMPOSER_KEY);
    s.setItem("other", "2");
    await s.flush();
    expect(host.names()).not.toContain("backup_store");
    host.calls = [];
    s.setItem(IMAGE_COMPOSER_KEY, '{"items":[]}');
    await s.flush();
    expect(protocol().slice(0, 2)).toEqual(["backup_store", "plugin:store|set"]);
  });

  it("a stored inline image read back is offloaded and saved protected", async () => {
    host.store.files.set(GLOBAL_STORE, { "prompt-history": history });
    const s = createStorage(GLOBAL_STORE);
    const read = JSON.parse((await s.getItem("prompt-history"))!);
    expect(read.entries[0].dataUrl).toBe(ASSET);
    await vi.advanceTimersByTimeAsync(250);
    expect(protocol().slice(0, 3)).toEqual(["store_asset", "backup_store", "plugin:store|set"]);
  });
});

describe("opening a store", () => {
  it("falls back to memory when the file cannot be opened, with one dialog", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    host.fail("recover_store", "Persisted store is corrupt and no recovery copy is available");
    host.on("plugin:dialog|message", () => null);
    const s = createStorage("default.dat");
    s.setItem("a", "1");
    expect(await s.getItem("b")).toBeNull();
    expect(await s.getItem("c")).toBeNull();
    await expect(s.flush()).rejects.toBe("Persisted store is corrupt and no recovery copy is available");
    expect(await s.getItem("a")).toBe("1");
    expect(host.names((c) => c.startsWith("plugin:store") || c === "stage_store")).toEqual([]);
    expect(host.callsOf("plugin:dialog|message")).toEqual([
      {
        message: fallbackMessage("Persisted store is corrupt and no recovery copy is available", navigator.language),
        title: "Halvi",
        kind: "error",
      },
    ]);
    expect(error).toHaveBeenCalledWith("Failed to load Halvi store; using process-memory fallback", expect.anything());
  });

  it("a failing plugin load falls back too", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    host.fail("plugin:store|load", "Failed to load store: denied");
    host.on("plugin:dialog|message", () => null);
    const s = createStorage("default.dat");
    s.setItem("a", "1");
    await expect(s.flush()).rejects.toBe("Failed to load store: denied");
    expect(host.callsOf("plugin:dialog|message")).toHaveLength(1);
  });

  it("a failing migration is only a warning", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    host.fail("migrate_store", "Failed to parse store for migration: at 1");
    host.store.files.set(GLOBAL_STORE, { a: "1" });
    expect(await createStorage(GLOBAL_STORE).getItem("a")).toBe("1");
    expect(warn).toHaveBeenCalledWith(
      "Failed to migrate Halvi store ostrapod.global.dat; loading original data",
      "Failed to parse store for migration: at 1",
    );
  });

  it.each([
    [
      "zh-CN",
      "Halvi 无法安全加载本地数据，已进入临时只读恢复模式。原数据未被修改。请完全退出 Halvi 后重试；若仍失败，请将下方原因发送给客服。\n\n原因：boom",
    ],
    [
      "en-US",
      "Halvi could not safely load local data and entered temporary read-only recovery mode. Your original data was not changed. Fully quit Halvi and try again; if it still fails, send the reason below to support.\n\nReason: boom",
    ],
    ["de", expect.stringMatching(/^Halvi could not safely load.*\n\nReason: boom$/s)],
  ])("the fallback dialog in %s", (language, text) => {
    expect(fallbackMessage("boom", language)).toEqual(text);
  });
});
