import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle, type FakeHost } from "../testing/fake-host";
import {
  BEFORE_CLOSE_EVENT,
  FLUSH_LIMIT_MS,
  installFlushHooks,
  resetStorages,
  storageFor,
  UNSAVED_CLOSE_QUESTION,
} from "./lifecycle";
import { resetStores } from "./store";
import { halviGlobal } from "../halvi-global";

let host: FakeHost;
let uninstall: () => void;
const answers = () => host.names((c) => c.startsWith("renderer_close") && c !== "renderer_close_listening");

beforeEach(() => {
  // Fake timers keep a debounced save from firing into the next test's host.
  vi.useFakeTimers();
  host = installFakeHost();
  resetStores();
  resetStorages();
  uninstall = installFlushHooks();
});
afterEach(() => {
  uninstall();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

async function close(): Promise<void> {
  window.dispatchEvent(new Event(BEFORE_CLOSE_EVENT));
  await vi.waitFor(() => expect(answers()).toHaveLength(1));
}

describe("close handshake", () => {
  it("tells the host once its listener is in place, so a close before that is not held back", async () => {
    await settle();
    expect(host.names((c) => c === "renderer_close_listening")).toEqual(["renderer_close_listening"]);
    expect(answers()).toEqual([]);
  });

  it("flushes every store and lets the window close", async () => {
    storageFor("default.dat").setItem("a", "1");
    storageFor("ostrapod.global.dat").setItem("b", "2");
    await close();
    expect(answers()).toEqual(["renderer_close_ready"]);
    expect(host.store.files.get("default.dat")).toEqual({ a: "1" });
    expect(host.store.files.get("ostrapod.global.dat")).toEqual({ b: "2" });
    expect(host.names()).not.toContain("plugin:dialog|confirm");
  });

  it.each([
    [true, "renderer_close_ready"],
    [false, "renderer_close_cancel"],
  ])("a failed save asks the user; answer %s → %s", async (yes, answer) => {
    host.fail("stage_store", "Insufficient storage");
    host.on("plugin:dialog|confirm", () => yes);
    storageFor("default.dat").setItem("a", "1");
    await close();
    expect(answers()).toEqual([answer]);
    expect(host.callsOf("plugin:dialog|confirm")).toEqual([
      { message: UNSAVED_CLOSE_QUESTION, title: "Halvi", kind: "warning" },
    ]);
  });

  it("asks with the page's own confirm when the dialog plugin fails", async () => {
    host.fail("stage_store", "Insufficient storage");
    host.fail("plugin:dialog|confirm", "no dialog");
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    storageFor("default.dat").setItem("a", "1");
    await close();
    expect(confirm).toHaveBeenCalledWith(UNSAVED_CLOSE_QUESTION);
    expect(answers()).toEqual(["renderer_close_cancel"]);
  });

  it("a write made while the flush is saving is saved before the window may close", async () => {
    const save = host.handlers.get("plugin:store|save")!;
    let saves = 0;
    host.on("plugin:store|save", (args) => {
      save(args);
      if (++saves > 1) return null;
      // One write to the store being saved, one to a store not yet created.
      storageFor("default.dat").setItem("b", "2");
      storageFor("ostrapod.global.dat").setItem("c", "3");
      return null;
    });
    storageFor("default.dat").setItem("a", "1");
    await close();
    expect(answers()).toEqual(["renderer_close_ready"]);
    expect(host.store.files.get("default.dat")).toEqual({ a: "1", b: "2" });
    expect(host.store.files.get("ostrapod.global.dat")).toEqual({ c: "3" });
  });

  it("writes that never stop end the flush at its limit and ask the user", async () => {
    const save = host.handlers.get("plugin:store|save")!;
    let n = 0;
    host.on("plugin:store|save", (args) => {
      save(args);
      vi.setSystemTime(Date.now() + 1_000);
      storageFor("default.dat").setItem("a", String(++n));
      return null;
    });
    host.on("plugin:dialog|confirm", () => false);
    storageFor("default.dat").setItem("a", "0");
    await close();
    expect(answers()).toEqual(["renderer_close_cancel"]);
    expect(n).toBeGreaterThanOrEqual(FLUSH_LIMIT_MS / 1_000);
    expect(n).toBeLessThanOrEqual(FLUSH_LIMIT_MS / 1_000 + 1);
  });

  it("a failing answer command is ignored", async () => {
    host.fail("renderer_close_ready", "gone");
    await close();
    expect(answers()).toEqual(["renderer_close_ready"]);
  });
});

describe("flush triggers", () => {
  it.each([
    [
      "the page is hidden",
      () => {
        vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
    ["the page is unloaded", () => window.dispatchEvent(new Event("pagehide"))],
  ])("saves when %s", async (_, trigger) => {
    storageFor("default.dat").setItem("a", "1");
    trigger();
    // No time passes: the save comes from the trigger, not the debounce.
    await settle(200);
    expect(host.store.files.get("default.dat")).toEqual({ a: "1" });
  });

  it("does not save when the page becomes visible", async () => {
    storageFor("default.dat").setItem("a", "1");
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    document.dispatchEvent(new Event("visibilitychange"));
    await settle(200);
    expect(host.names((c) => c !== "renderer_close_listening")).toEqual([]);
  });
});

describe("before a reload", () => {
  it("the host's call saves every store and answers whether it could", async () => {
    storageFor("default.dat").setItem("a", "1");
    await expect(halviGlobal().flushBeforeUnload!()).resolves.toBe(true);
    expect(host.store.files.get("default.dat")).toEqual({ a: "1" });

    host.fail("stage_store", "Insufficient storage");
    storageFor("default.dat").setItem("a", "2");
    const answer = halviGlobal().flushBeforeUnload!();
    await vi.advanceTimersByTimeAsync(FLUSH_LIMIT_MS + 1000);
    await expect(answer).resolves.toBe(false);
    expect(host.store.files.get("default.dat")).toEqual({ a: "1" });
  });

  it("is gone with the hooks", () => {
    uninstall();
    expect(halviGlobal().flushBeforeUnload).toBeUndefined();
    uninstall = installFlushHooks();
  });
});
