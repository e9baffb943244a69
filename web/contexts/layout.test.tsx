import { cleanup, render } from "@solidjs/testing-library";
import { createSignal, For } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { base64Encode } from "../kit/base64";
import { BEFORE_CLOSE_EVENT, installFlushHooks, resetStorages, storageFor } from "../shell/persist/lifecycle";
import { DEFAULT_STORE, GLOBAL_STORE, workspaceStorage } from "../shell/persist/names";
import { resetStores } from "../shell/persist/store";
import { installFakeHost, settle, type FakeHost } from "../shell/testing/fake-host";
import { defaultLayout, getAvatarColors, LayoutProvider, migrateLayout, useLayout, type Layout } from "./layout";

const storage = { storage: storageFor };
const S = base64Encode("/home/me/app");
let host: FakeHost;
let layout: Layout;
let views: Record<string, ReturnType<Layout["view"]>>;
let tabs: Record<string, ReturnType<Layout["tabs"]>>;
const [keys, setKeys] = createSignal<string[]>([]);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  host = installFakeHost();
  resetStores();
  resetStorages();
  setKeys([]);
  views = {};
  tabs = {};
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

/** Mounts the context; `use(key)` then opens a session view as a screen would. */
async function mount(stored?: object) {
  if (stored) host.store.files.set(GLOBAL_STORE, { layout: JSON.stringify(stored) });
  function Probe() {
    layout = useLayout();
    return (
      <For each={keys()}>
        {(key) => {
          views[key] = layout.view(key);
          tabs[key] = layout.tabs(key);
          return null;
        }}
      </For>
    );
  }
  render(() => (
    <LayoutProvider storage={storage}>
      <Probe />
    </LayoutProvider>
  ));
  await settle(50);
}

async function use(key: string) {
  setKeys([...keys(), key]);
  await settle(5);
}

async function saved(): Promise<any> {
  await vi.advanceTimersByTimeAsync(300);
  return JSON.parse(String(host.store.files.get(GLOBAL_STORE)?.layout));
}

describe("migrateLayout", () => {
  it.each([
    [
      "sidebar workspaces true",
      { sidebar: { workspaces: true } },
      { sidebar: { workspaces: {}, workspacesDefault: true } },
    ],
    [
      "file tree on an old tab at 260",
      { fileTree: { opened: false, width: 260, tab: "files" } },
      { fileTree: { opened: true, width: 344, tab: "changes" } },
    ],
    [
      "file tree too wide",
      { fileTree: { width: 900, tab: "x" } },
      { fileTree: { opened: true, width: 480, tab: "changes" } },
    ],
    [
      "file tree width not a number",
      { fileTree: { width: "w" } },
      { fileTree: { opened: true, width: 344, tab: "changes" } },
    ],
    ["session too narrow", { session: { width: 300 } }, { session: { width: 450 } }],
    ["session width not a number", { session: {} }, { session: { width: 600 } }],
    [
      "review takes the stored file tree's opened",
      { review: {}, fileTree: { opened: false, tab: "all" } },
      { review: { panelOpened: false } },
    ],
    [
      "tabs: non-text ids dropped, file tabs normalised and de-duplicated",
      {
        sessionTabs: {
          [`${S}/s1`]: { all: ["review", 7, "file:///home/me/app/a b.ts", "file://a%20b.ts"], active: 3 },
        },
      },
      { sessionTabs: { [`${S}/s1`]: { all: ["review", "file://a%20b.ts"] } } },
    ],
  ])("%s", (_, stored, expected) => {
    const out = migrateLayout(structuredClone(stored)) as any;
    expect(out).toMatchObject(expected);
    if ("sessionTabs" in expected) expect(out.sessionTabs[`${S}/s1`]).not.toHaveProperty("active");
  });

  it("answers the very same record when nothing changes", () => {
    const record = {
      ...defaultLayout(),
      sessionTabs: { [`${S}/s1`]: { all: ["file://a.ts"], active: "file://a.ts" } },
    };
    expect(migrateLayout(record)).toBe(record);
  });
});

describe("Layout", () => {
  it("clamps widths and creates absent groups with their defaults", async () => {
    await mount({ sidebar: { workspaces: true } });
    layout.fileTree.resize(100);
    expect(layout.fileTree.width()).toBe(200);
    layout.fileTree.resize(900);
    layout.session.resize(300);
    expect(layout.sidebar.workspaces("/any")()).toBe(true);
    layout.sidebar.toggleWorkspaces("/any");
    const record = await saved();
    expect(record.fileTree).toEqual({ opened: true, width: 480, tab: "changes" });
    expect(record.session).toEqual({ width: 450 });
    expect(record.sidebar.workspaces).toEqual({ "/any": false });
  });

  // start tabs, action, expected tabs
  it.each([
    [{ all: ["a", "b", "c"], active: "b" }, ["close", "b"], { all: ["a", "c"], active: "a" }],
    [{ all: ["a", "b", "c"], active: "a" }, ["close", "a"], { all: ["b", "c"], active: "b" }],
    [{ all: ["a", "b"], active: "a" }, ["close", "b"], { all: ["a"], active: "a" }],
    [{ all: ["a"], active: "a" }, ["close", "a"], { all: [] }],
    [{ all: ["a", "b"], active: "review" }, ["close", "review"], { all: ["a", "b"], active: "a" }],
    [{ all: ["a", "b"], active: "b" }, ["close", "review"], { all: ["a", "b"], active: "b" }],
    [{ all: ["a"], active: "a" }, ["open", "review"], { all: ["a"], active: "review" }],
    [{ all: ["a", "context"], active: "a" }, ["open", "context"], { all: ["context", "a"], active: "context" }],
    [{ all: ["a", "b"], active: "b" }, ["open", "a"], { all: ["a", "b"], active: "a" }],
    [
      { all: ["a"], active: "a" },
      ["open", "file:///home/me/app/x y.ts"],
      { all: ["a", "file://x%20y.ts"], active: "file://x%20y.ts" },
    ],
    [{ all: ["a", "b", "c"], active: "a" }, ["move", "c", 0], { all: ["c", "a", "b"], active: "a" }],
  ])("tabs %j, %j → %j", async (start, [action, tab, index], expected) => {
    const key = `${S}/s1`;
    await mount({ sessionTabs: { [key]: start } });
    await use(key);
    const t = tabs[key]!;
    if (action === "move") t.move(tab as string, index as number);
    else t[action as "open" | "close"](tab as string);
    expect(t.tabs()).toEqual(expected);
  });

  it("creates tabs on setActive and keeps review out of the list", async () => {
    await mount();
    await use(`${S}/s2`);
    tabs[`${S}/s2`]!.setActive("context");
    tabs[`${S}/s2`]!.setAll(["review", "a", "a", "file:///home/me/app/b.ts"]);
    expect(tabs[`${S}/s2`]!.tabs()).toEqual({ all: ["a", "file://b.ts"], active: "context" });
  });

  it("answers a pending message up to two minutes old, once", async () => {
    await mount();
    layout.pendingMessage.set("k", "msg_1", "smooth");
    vi.advanceTimersByTime(120_000);
    expect(layout.pendingMessage.consume("k")).toEqual({ id: "msg_1", behavior: "smooth" });
    expect(layout.pendingMessage.consume("k")).toBeUndefined();
    layout.pendingMessage.set("k", "msg_2");
    vi.advanceTimersByTime(180_000);
    expect(layout.pendingMessage.consume("k")).toBeUndefined();
    expect(layout.current.sessionView.k).not.toHaveProperty("pendingMessage");
  });

  it("writes scroll snapshots 250 ms after the last change", async () => {
    const key = `${S}/s1`;
    await mount({ sessionView: { [key]: { scroll: { review: { x: 0, y: 5 } } } } });
    await use(key);
    expect(views[key]!.scroll("review")).toEqual({ x: 0, y: 5 });
    views[key]!.setScroll("main", { x: 0, y: 10 });
    await vi.advanceTimersByTimeAsync(200);
    views[key]!.setScroll("main", { x: 0, y: 20 });
    await vi.advanceTimersByTimeAsync(200);
    expect(layout.current.sessionView[key]!.scroll.main).toBeUndefined();
    await vi.advanceTimersByTimeAsync(50);
    expect(layout.current.sessionView[key]!.scroll).toEqual({ review: { x: 0, y: 5 }, main: { x: 0, y: 20 } });
  });

  it.each([
    [
      "the page is hidden",
      () => {
        vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
    ["the window is about to close", () => window.dispatchEvent(new Event(BEFORE_CLOSE_EVENT))],
  ])("saves the last scrolling to the file when %s", async (_, trigger) => {
    const uninstall = installFlushHooks();
    try {
      const key = `${S}/s1`;
      await mount();
      await use(key);
      await saved();
      views[key]!.setScroll("main", { x: 1, y: 99 });
      trigger();
      // No debounce may pass: the snapshot has to ride on the stores' own flush.
      await settle(200);
      expect(JSON.parse(String(host.store.files.get(GLOBAL_STORE)?.layout)).sessionView[key].scroll.main).toEqual({
        x: 1,
        y: 99,
      });
    } finally {
      uninstall();
      vi.restoreAllMocks();
    }
  });

  it("keeps the newer navigation handler when an older one unregisters", async () => {
    await mount();
    expect(layout.navigation.openSession("/d", "s")).toBe(false);
    const older = vi.fn(() => true);
    const newer = vi.fn(() => true);
    const dropOlder = layout.navigation.onOpenSession(older);
    layout.navigation.onOpenSession(newer);
    dropOlder();
    expect(layout.navigation.openSession("/d", "s", { focus: true })).toBe(true);
    expect(newer).toHaveBeenCalledWith("/d", "s", { focus: true });
    expect(older).not.toHaveBeenCalled();
  });

  it("colours avatars of the six colours and falls back for others", () => {
    expect(getAvatarColors("mint")).toEqual({
      background: "var(--avatar-background-mint)",
      foreground: "var(--avatar-text-mint)",
    });
    expect(getAvatarColors("red")).toEqual({ background: "var(--surface-info-base)", foreground: "var(--text-base)" });
  });
});

describe("pruning", () => {
  const id = (i: number) => `s${String(i).padStart(2, "0")}`;
  const key = (i: number) => `${S}/${id(i)}`;
  const WORKSPACE = workspaceStorage(S);

  function seed(count: number) {
    const sessionView: Record<string, object> = {};
    const workspace: Record<string, string> = {};
    const legacy: Record<string, string> = {};
    for (let i = 0; i < count; i++) {
      sessionView[key(i)] = { scroll: {} };
      for (const name of ["prompt", "terminal", "file-view"]) workspace[`session:${id(i)}:${name}`] = "{}";
      for (const name of ["prompt/", "terminal/", "file/"])
        legacy[`${S}/${name}${id(i)}.${name === "prompt/" ? "v2" : "v1"}`] = "{}";
    }
    host.store.files.set(GLOBAL_STORE, { layout: JSON.stringify({ sessionView }) });
    host.store.files.set(WORKSPACE, workspace);
    host.store.files.set(DEFAULT_STORE, legacy);
  }

  const views = () => Object.keys(JSON.parse(String(host.store.files.get(GLOBAL_STORE)?.layout)).sessionView);
  const storedFor = (i: number) => [
    ...Object.keys(host.store.files.get(WORKSPACE) ?? {}).filter((k) => k.startsWith(`session:${id(i)}:`)),
    ...Object.keys(host.store.files.get(DEFAULT_STORE) ?? {}).filter((k) => k.includes(`/${id(i)}.`)),
  ];

  it("drops exactly one other view of 51 with its six stores in both keyings", async () => {
    seed(51);
    await mount();
    await use(key(50));
    await saved();
    const left = views();
    expect(left).toHaveLength(50);
    expect(left).toContain(key(50));
    const dropped = [...Array(51).keys()].filter((i) => !left.includes(key(i)));
    expect(dropped).toHaveLength(1);
    expect(storedFor(dropped[0]!)).toEqual([]);
    for (let i = 0; i < 51; i++) if (i !== dropped[0]) expect(storedFor(i)).toHaveLength(6);
  });

  it("keeps the views used before a restart", async () => {
    seed(50);
    await mount();
    for (const i of [45, 46, 47, 48, 49]) {
      await use(key(i));
      vi.advanceTimersByTime(60_000);
    }
    await saved();
    cleanup();
    resetStores();
    resetStorages();
    setKeys([]);

    await mount();
    await use(`${S}/s50`); // a 51st view
    await saved();
    const left = views();
    expect(left).toHaveLength(50);
    for (const i of [45, 46, 47, 48, 49, 50]) expect(left).toContain(key(i));
  });
});
