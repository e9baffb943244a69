import { describe, expect, it, vi } from "vitest";
import { createStore } from "solid-js/store";
import { type FakeHost } from "../testing/fake-host";
import { freshHostEachTest } from "../testing/fresh-host";
import { flushAll, storageFor } from "./lifecycle";
import { GLOBAL_STORE, workspaceStorage } from "./names";
import { mergeDefaults, Persist, persisted, removePersisted } from "./persist";

const source = { storage: storageFor };
let host: FakeHost;

freshHostEachTest((h) => (host = h));

describe("mergeDefaults", () => {
  it.each([
    [
      "nested keys merge, unknown keys are taken",
      { a: 1, b: { c: 2, d: 3 } },
      { b: { c: 5 }, e: 6 },
      { a: 1, b: { c: 5, d: 3 }, e: 6 },
    ],
    ["absent gives the defaults", { a: 1 }, undefined, { a: 1 }],
    ["null stays null", { a: 1 }, null, null],
    ["null inside stays null", { a: { b: 1 } }, { a: null }, { a: null }],
    ["an array replaces an array", [1], [2, 3], [2, 3]],
    ["a non-array keeps the default array", { list: [1] }, { list: { x: 1 } }, { list: [1] }],
    ["a non-object keeps the default object", { o: { x: 1 } }, { o: "text" }, { o: { x: 1 } }],
    ["an array keeps the default object", { o: { x: 1 } }, { o: [1] }, { o: { x: 1 } }],
    ["a scalar default takes any value", { n: 1, s: "a" }, { n: "x", s: { o: 1 } }, { n: "x", s: { o: 1 } }],
  ])("%s", (_, defaults, stored, expected) => {
    expect(mergeDefaults(defaults, stored)).toEqual(expected);
  });

  it("does not change the defaults", () => {
    const defaults = { b: { c: 2 } };
    mergeDefaults(defaults, { b: { c: 3 } });
    expect(defaults).toEqual({ b: { c: 2 } });
  });
});

describe("Persist targets", () => {
  it.each([
    [Persist.global("layout", ["layout.v6"]), { storage: GLOBAL_STORE, key: "layout", legacy: ["layout.v6"] }],
    [Persist.workspace("/p", "vcs"), { storage: workspaceStorage("/p"), key: "workspace:vcs" }],
    [Persist.session("/p", "ses_1", "prompt"), { storage: workspaceStorage("/p"), key: "session:ses_1:prompt" }],
    [Persist.scoped("/p", undefined, "icon"), { storage: workspaceStorage("/p"), key: "workspace:icon" }],
    [Persist.scoped("/p", "ses_2", "terminal"), { storage: workspaceStorage("/p"), key: "session:ses_2:terminal" }],
  ])("%j", (target, expected) => {
    expect(target).toMatchObject(expected);
  });
});

describe("persisted", () => {
  const defaults = () => ({ sidebar: { open: true, width: 300 }, tabs: [] as string[] });

  it("moves a legacy key from the default store, merged with the defaults", async () => {
    host.store.files.set("default.dat", {
      "layout.v5": "not json",
      "layout.v6": '{"sidebar":{"open":false},"extra":1}',
      keep: "1",
    });
    const [state, , read, ready] = persisted(
      Persist.global("layout", ["layout.v5", "layout.v6"]),
      createStore(defaults()),
      source,
    );
    expect(ready()).toBe(false);
    await read;
    expect(ready()).toBe(true);
    expect(ready.promise).toBe(read);
    expect({ ...state, sidebar: { ...state.sidebar } }).toEqual({
      sidebar: { open: false, width: 300 },
      tabs: [],
      extra: 1,
    });
    expect(await flushAll()).toBe(true);
    expect(host.store.files.get(GLOBAL_STORE)).toEqual({
      layout: '{"sidebar":{"open":false,"width":300},"tabs":[],"extra":1}',
    });
    expect(host.store.files.get("default.dat")).toEqual({ keep: "1" });
  });

  it.each([
    ["cannot be opened (in-memory fallback)", "recover_store"],
    ["cannot be saved", "stage_store"],
  ])("a legacy key stays on disk while its new store %s", async (_, failing) => {
    host.on(failing, ({ name }) => {
      if (name === GLOBAL_STORE) throw "Insufficient storage";
      return null;
    });
    host.on("plugin:dialog|message", () => null);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    const legacy = { "layout.v6": '{"sidebar":{"open":false}}', keep: "1" };
    host.store.files.set("default.dat", { ...legacy });
    const [state, , read] = persisted(Persist.global("layout", ["layout.v6"]), createStore(defaults()), source);
    await read;
    expect(state.sidebar.open).toBe(false);
    await flushAll();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(host.store.files.get("default.dat") ?? legacy).toEqual(legacy);
    expect(host.store.files.get(GLOBAL_STORE)).toBeUndefined();
  });

  it("a stored text that is not JSON is deleted and the defaults stay", async () => {
    host.store.files.set("default.dat", { "settings.v4": "{broken" });
    const [state, , read] = persisted("settings.v4", createStore(defaults()), source);
    await read;
    expect(state.sidebar.width).toBe(300);
    await flushAll();
    expect(host.store.files.get("default.dat")).toEqual({});
  });

  it("writes a stored value back in its normal form, after migrate", async () => {
    host.store.files.set("default.dat", { s: '{"sidebar":{"width":10}}' });
    const migrate = (v: any) => ({ ...v, sidebar: { ...v.sidebar, width: v.sidebar.width * 2 } });
    const [state, , read] = persisted({ key: "s", migrate }, createStore(defaults()), source);
    await read;
    expect(state.sidebar).toEqual({ open: true, width: 20 });
    await flushAll();
    expect(host.store.files.get("default.dat")).toEqual({ s: '{"sidebar":{"open":true,"width":20},"tabs":[]}' });
  });

  it("a change made before the read completes wins and is saved whole", async () => {
    host.store.files.set(GLOBAL_STORE, { layout: '{"sidebar":{"open":false}}' });
    const [state, setState, read] = persisted(Persist.global("layout"), createStore(defaults()), source);
    setState("tabs", ["a"]);
    await read;
    expect(state.sidebar.open).toBe(true);
    expect(state.tabs).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(250);
    expect(host.store.files.get(GLOBAL_STORE)).toEqual({
      layout: '{"sidebar":{"open":true,"width":300},"tabs":["a"]}',
    });
  });

  it("removePersisted deletes the key from its store", async () => {
    host.store.files.set(GLOBAL_STORE, { layout: "{}", other: "1" });
    removePersisted(Persist.global("layout"), source);
    await flushAll();
    expect(host.store.files.get(GLOBAL_STORE)).toEqual({ other: "1" });
  });
});
