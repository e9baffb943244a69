import { cleanup, fireEvent, render, screen, waitFor, within } from "@solidjs/testing-library";
import type { JSX } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DialogProvider, useDialog, type DialogApi } from "../kit/dialog";
import { LanguageProvider } from "../i18n/language";
import { stubAnimations } from "../kit/testing/presence";
import { resetStorages } from "../shell/persist/lifecycle";
import { resetStores } from "../shell/persist/store";
import { createPlatform } from "../shell/platform";
import { PlatformProvider } from "../shell/platform-context";
import { installFakeHost } from "../shell/testing/fake-host";
import type { FakeCall, FakeSidecar } from "../sdk/testing/fake-sidecar";
import { DialogSelectDirectory } from "./dialog-select-directory";
import { createDirectoryPickerSource, type DirectoryPickerSource } from "./directory-source";
import { disposeAll, idle, startGlobalSync } from "../sync/testing/harness";
import type { PickerSession } from "./directory-search";
import { folderSidecar, pickerClient } from "./testing/folder-tree";

// Generous: a loaded two-core machine answers slowly, and nothing here waits on time.
const WAIT = { timeout: 10_000 };

let api: DialogApi;
function Grab(): JSX.Element {
  api = useDialog();
  return null;
}

beforeEach(() => {
  stubAnimations();
  installFakeHost();
  resetStores();
  resetStorages();
});
afterEach(() => {
  cleanup();
  disposeAll();
  vi.restoreAllMocks();
});

interface Options {
  multiple?: boolean;
  projects?: string[];
  sessions?: Record<string, PickerSession[]>;
  adjust?: (sidecar: FakeSidecar) => void;
  /** The application's source over this folder tree, in place of the fixed one. */
  source?: (sidecar: FakeSidecar) => DirectoryPickerSource;
}

async function open(options: Options = {}) {
  const sidecar = folderSidecar();
  options.adjust?.(sidecar);
  const source: DirectoryPickerSource = options.source?.(sidecar) ?? {
    paths: () => ({ home: "/home/u", directory: "/home/u" }),
    projects: () => (options.projects ?? []).map((worktree) => ({ worktree })),
    sessions: (dir) => options.sessions?.[dir] ?? [],
    client: pickerClient(sidecar),
  };
  const onSelect = vi.fn();
  const platform = createPlatform();
  render(() => (
    <PlatformProvider value={platform}>
      <LanguageProvider storage={platform}>
        <DialogProvider>
          <Grab />
        </DialogProvider>
      </LanguageProvider>
    </PlatformProvider>
  ));
  await waitFor(() => expect(api).toBeDefined(), WAIT);
  api.show(() => <DialogSelectDirectory source={source} multiple={options.multiple} onSelect={onSelect} />);
  await screen.findByRole("dialog", { name: "Open project" }, WAIT);
  return { onSelect, sidecar };
}

const search = () => screen.getByRole("combobox") as HTMLInputElement;
const type = (text: string) => fireEvent.input(search(), { target: { value: text } });
const rows = () => screen.queryAllByRole("option").map((o) => o.textContent);
const groupRows = (name: string) =>
  within(document.querySelector<HTMLElement>(`[data-slot="list-group"][data-category="${name}"]`)!)
    .queryAllByRole("option")
    .map((o) => o.textContent);
const shown = async (expected: string[]) => waitFor(() => expect(rows()).toEqual(expected), WAIT);

describe("DialogSelectDirectory", { timeout: 30_000 }, () => {
  it("lists recent projects first, then the start folder's folders, each path once", async () => {
    const at = (updated: number) => [{ time: { created: 1, updated } }];
    await open({
      projects: ["/w/a", "/w/b", "/home/u/p", "/w/c", "/w/d", "/w/e"],
      sessions: { "/w/a": at(1), "/w/b": at(6), "/home/u/p": at(5), "/w/c": at(4), "/w/d": at(3), "/w/e": at(2) },
    });
    await waitFor(() => expect(groupRows("folders").length).toBeGreaterThan(0), WAIT);
    // Five at most, newest first; "~/p" stays in the recent group only.
    expect(groupRows("recent")).toEqual(["/w/b/", "~/p/", "/w/c/", "/w/d/", "/w/e/"]);
    expect(groupRows("folders")).toEqual(["~/proj-a/", "~/q/"]);
    const headers = [...document.querySelectorAll('[data-slot="list-group-header"]')].map((h) => h.textContent);
    expect(headers).toEqual(["Recent projects", "Open project"]);
    expect(document.activeElement).toBe(search());
    expect(search().placeholder).toBe("Search folders");
  });

  it("takes recent projects and start paths from the sync store, never creating, pinning or bootstrapping a store", async () => {
    const session = (id: string, updated: number, archived?: number) => ({
      id,
      time: { created: 1, updated, archived },
    });
    const sessions: Record<string, object[]> = {
      "/w/a": [session("ses_a", 10)],
      "/w/a-sb": [session("ses_s", 40)],
      "/w/b": [session("ses_b", 30), session("ses_old", 50, 60)],
    };
    const { sdk, sync } = startGlobalSync((s) =>
      s.sidecar
        .on("project.list", [
          { id: "prj_a", worktree: "/w/a", name: "Alpha", sandboxes: ["/w/a-sb"] },
          { id: "prj_b", worktree: "/w/b" },
        ])
        .on("session.list", (call: FakeCall) => sessions[call.query.get("directory") ?? ""] ?? [])
        .on("path.get", { state: "", config: "", worktree: "/w", directory: "/w", home: "/home/u" }),
    );
    await waitFor(() => expect(sync.ready()).toBe(true), WAIT);
    await Promise.all(["/w/a", "/w/a-sb", "/w/b"].map((d) => sync.project.loadSessions(d)));
    await idle();
    const before = { calls: sdk.sidecar.calls.length, cache: sync.debug.cache() };
    const worktrees = ["/w/unopened", "/w/b", "/w/a"];

    const { sidecar } = await open({
      source: (folders) =>
        createDirectoryPickerSource({
          server: { list: () => worktrees.map((worktree) => ({ worktree, expanded: true })) },
          sync,
          client: pickerClient(folders),
        }),
    });
    await waitFor(() => expect(groupRows("folders").length).toBeGreaterThan(0), WAIT);
    // The sandbox's session makes Alpha the newest; the archived one counts for nothing.
    expect(groupRows("recent")).toEqual(["/w/a/", "/w/b/", "/w/unopened/"]);
    // The store's home is the start: no lookup of its own.
    expect(groupRows("folders")).toContain("~/proj-a/");
    type("alpha");
    await waitFor(() => expect(groupRows("recent")).toEqual(["/w/a/"]), WAIT);
    expect(sidecar.callsOf("path.get")).toHaveLength(0);
    expect(sync.has("/w/unopened")).toBe(false);
    expect(sync.debug.cache()).toEqual(before.cache);
    expect(sdk.sidecar.calls.length).toBe(before.calls);
  });

  it("filters recent projects by the typed text and shows paths as typed", async () => {
    await open({ projects: ["/usr/local"] });
    type("/usr/lo");
    await shown(["/usr/local/", "/user/logs/"]);
    type("~");
    await shown(["~/", "~/p/", "~/proj-a/", "~/q/"]);
  });

  it("Tab completes the highlighted folder into the search field and walks on", async () => {
    await open();
    type("~/pro");
    await shown(["~/proj-a/"]);
    fireEvent.keyDown(search(), { key: "Tab" });
    expect(search().value).toBe("~/proj-a/");
    type("/usr/loc");
    await shown(["/usr/local/"]);
    fireEvent.keyDown(search(), { key: "Tab" });
    expect(search().value).toBe("/usr/local/");
    await waitFor(() => expect(rows()).toHaveLength(35), WAIT);
    // Shift+Tab is left to the focus order.
    fireEvent.keyDown(search(), { key: "Tab", shiftKey: true });
    expect(search().value).toBe("/usr/local/");
  });

  it.each([
    [false, "/home/u"],
    [true, ["/home/u"]],
  ])("Enter chooses the highlighted folder and closes (multiple %s)", async (multiple, chosen) => {
    const { onSelect } = await open({ multiple });
    type("~/q");
    await shown(["~/", "~/q/"]);
    // The typed folder is highlighted; moving on wraps to the home folder.
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    fireEvent.keyDown(search(), { key: "Enter" });
    expect(onSelect).toHaveBeenCalledWith(chosen);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull(), WAIT);
  });

  // text typed before (answered), texts typed now (one input each: a paste is
  // one), the folder whose listing is held while Enter is pressed, what opens.
  it.each<[string, string, string[], string | undefined, string | undefined]>([
    ["typed on while the listing is held", "/home/u/", ["/home/u/q"], "/home/u/q", "/home/u/q"],
    ["typed key by key while the listing is held", "~/", ["~/p", "~/pr", "~/p"], "/home/u/p", "/home/u/p"],
    ["~/q pasted", "", ["~/q"], undefined, "/home/u/q"],
    ["~/p pasted, a folder with folders of its own", "", ["~/p"], undefined, "/home/u/p"],
    ["~/q typed key by key after ~/ was answered", "~/", ["~/q"], undefined, "/home/u/q"],
    ["~ alone", "", ["~"], undefined, "/home/u"],
    ["~/ alone", "", ["~/"], undefined, "/home/u"],
    ["an absolute path", "", ["/home/u/q"], undefined, "/home/u/q"],
    ["another case of an existing folder", "", ["~/Q"], undefined, "/home/u/q"],
    ["a folder that does not exist, held", "", ["/user/nowhere"], "/user", undefined],
  ])("Enter opens what the rows show: %s", async (_, before, now, held, opened) => {
    let release = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    let holding = false;
    const { onSelect } = await open({
      adjust: (s) => {
        const tree = folderSidecar();
        s.on("file.list", async (call: FakeCall) => {
          if (holding && call.query.get("directory") === held) await gate;
          return tree.fetch(call.request.clone());
        });
      },
    });
    const settled = () =>
      waitFor(() => {
        expect(screen.queryByRole("status")?.textContent ?? "").not.toBe("Loading");
        expect(document.querySelector('[data-slot="list-busy"]')).toBeNull();
      }, WAIT);
    await settled();
    if (before) {
      type(before);
      await settled();
    }
    holding = held !== undefined;
    for (const text of now) type(text);
    fireEvent.keyDown(search(), { key: "Enter" });
    if (held !== undefined) {
      // Meanwhile the list says it is busy, keeps the last rows without a
      // highlight, and nothing is chosen.
      await new Promise((r) => setTimeout(r, 50));
      const list = search().closest('[data-component="list"]')!;
      const busy = list.querySelector('[data-slot="list-busy"]') ?? list.querySelector('[data-slot="list-empty"]');
      expect(busy?.getAttribute("aria-label") ?? busy?.textContent).toBe("Loading");
      expect(list.querySelector('[data-slot="list-item"][data-active]')).toBeNull();
      expect(onSelect).not.toHaveBeenCalled();
      release();
    }
    if (opened === undefined) {
      await settled();
      await new Promise((r) => setTimeout(r, 20));
      expect(onSelect).not.toHaveBeenCalled();
      return;
    }
    await waitFor(() => expect(onSelect).toHaveBeenCalledTimes(1), WAIT);
    expect(onSelect).toHaveBeenCalledWith(opened);
  });

  it("keeps the highlighted folder in view", async () => {
    const scrolled: string[] = [];
    vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(function (this: HTMLElement) {
      scrolled.push(this.textContent ?? "");
    });
    await open();
    type("/usr/local/c34");
    await waitFor(() => expect(scrolled.at(-1)).toBe("/usr/local/c34/"), WAIT);
    type("/usr/local/");
    await waitFor(() => expect(rows()).toHaveLength(35), WAIT);
    for (let i = 0; i < 3; i++) fireEvent.keyDown(search(), { key: "ArrowUp" });
    await waitFor(() => expect(scrolled.at(-1)).toBe("/usr/local/c32/"), WAIT);
  });

  it("a click chooses a row", async () => {
    const { onSelect } = await open();
    type("~/p");
    await shown(["~/", "~/p/", "~/proj-a/", "~/p/src/"]);
    fireEvent.click(screen.getAllByRole("option").find((o) => o.textContent === "~/proj-a/")!);
    expect(onSelect).toHaveBeenCalledWith("/home/u/proj-a");
  });

  it("a slow older search that answers after a newer one is dropped", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    await open({
      adjust: (s) => {
        const tree = folderSidecar();
        s.on("file.list", async (call: FakeCall) => {
          if (call.query.get("directory") === "/usr") await held;
          return tree.fetch(call.request.clone());
        });
      },
    });
    type("/usr/");
    type("~/q");
    await shown(["~/", "~/q/"]);
    release();
    await new Promise((r) => setTimeout(r, 20));
    expect(rows()).toEqual(["~/", "~/q/"]);
  });

  it("says so when nothing is found", async () => {
    await open({ adjust: (s) => s.fail("find.files") });
    type("nothing");
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("No folders found"), WAIT);
  });

  it("names the server when it does not answer, in place of no folders", async () => {
    await open({
      adjust: (s) => s.fail("find.files"),
      source: (sidecar) => ({
        paths: () => ({ home: "/home/u", directory: "/home/u" }),
        projects: () => [],
        sessions: () => [],
        client: pickerClient(sidecar),
        unreachable: () => "Box",
      }),
    });
    type("nothing");
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Could not reach Box"), WAIT);
  });
});
