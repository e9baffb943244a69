import { describe, expect, it } from "vitest";
import type { FakeCall, FakeHandler, FakeSidecar } from "../sdk/testing/fake-sidecar";
import { normalizePath, parentPath, trimPath, homeRelative, modeOf } from "./directory-paths";
import { completionText, createDirectorySearch, recentProjects, type StartPaths } from "./directory-search";
import { folderSidecar, listed, pickerClient } from "./testing/folder-tree";

const HOME_FOLDERS = ["/home/u/p", "/home/u/proj-a", "/home/u/q"];
const HOME: StartPaths = { home: "/home/u", directory: "/home/u/p" };
const local = (names: string) => names.split(" ").map((n) => `/usr/local/${n}`);
const c = (from: number, to: number) =>
  Array.from({ length: to - from + 1 }, (_, i) => `c${String(from + i).padStart(2, "0")}`).join(" ");

function searcher(paths: StartPaths, adjust?: (sidecar: FakeSidecar) => void) {
  const sidecar = folderSidecar();
  adjust?.(sidecar);
  const finder = createDirectorySearch({ client: pickerClient(sidecar), paths: () => paths });
  return { sidecar, finder };
}

describe("directory search", () => {
  const relative = Array.from({ length: 60 }, (_, i) => `work/proj${i}`);
  it.each<{
    rule: string;
    text: string;
    paths?: StartPaths;
    adjust?: (sidecar: FakeSidecar) => void;
    found: string[];
  }>([
    { rule: "~ offers home, then its folders", text: "~", found: ["/home/u", ...HOME_FOLDERS] },
    // An exact last segment keeps the offered home folder in front.
    { rule: "~/ walks from home", text: "~/q", found: ["/home/u", "/home/u/q"] },
    { rule: "the exact match ignores case", text: "~/Q", found: ["/home/u", "/home/u/q"] },
    { rule: "~/ without an exact match gives the matches alone", text: "~/pr", found: ["/home/u/proj-a"] },
    {
      // "usr" also matches "user" fuzzily; "lo" is then matched inside both.
      rule: "/usr/lo matches lo inside the root's folders matching usr",
      text: "/usr/lo",
      found: ["/usr/local", "/user/logs"],
    },
    {
      rule: "/usr/local, an exact last segment, adds its first 30 children",
      text: "/usr/local",
      found: ["/usr/local", ...local(c(0, 29))],
    },
    {
      rule: "../ from a project lists the folders of its parent",
      text: "../",
      paths: { home: "", directory: "/home/u/p" },
      found: HOME_FOLDERS,
    },
    {
      rule: "C:\\Users\\me resolves under the drive root",
      text: "C:\\Users\\me",
      found: ["C:/Users/me", "C:/Users/me/Desktop", "C:/Users/me/Documents"],
    },
    { rule: "a bare drive is its root", text: "C:", found: ["C:/Users", "C:/Windows"] },
    {
      rule: "a plain word asks the folder search and joins its answers to the start",
      text: "proj",
      adjust: (s) => s.on("find.files", relative),
      found: relative.slice(0, 50).map((r) => `/home/u/${r}`),
    },
    {
      rule: "a trailing / lists every candidate's folders",
      text: "/usr/",
      found: ["/usr/bin", "/usr/lib", "/usr/local", "/usr/share", "/user/logs"],
    },
    {
      rule: "control characters and a second line are removed",
      text: "  /us\u0007r/lo\u001b\nrm -rf /\n",
      found: ["/usr/local", "/user/logs"],
    },
    { rule: "a walk that runs out of candidates finds nothing", text: "/zzz/a", found: [] },
    {
      rule: "no home and no directory: path.get answers them",
      text: "~",
      paths: { home: "", directory: "" },
      adjust: (s) => s.on("path.get", { home: "/home/u", directory: "/", state: "", config: "", worktree: "" }),
      found: ["/home/u", ...HOME_FOLDERS],
    },
    {
      rule: "a failed path.get gives no results",
      text: "~",
      paths: { home: "", directory: "" },
      adjust: (s) => s.fail("path.get"),
      found: [],
    },
    {
      rule: "a failed file.list counts as an empty folder",
      text: "~/",
      adjust: (s) => s.on("file.list", () => new Response("boom", { status: 500 })),
      found: ["/home/u"],
    },
    {
      rule: "a failed folder search gives none",
      text: "proj",
      adjust: (s) => s.fail("find.files"),
      found: [],
    },
  ])("$rule", async ({ text, paths, adjust, found }) => {
    const { finder } = searcher(paths ?? HOME, adjust);
    expect(await finder.search(text)).toEqual(found);
  });

  it("asks the folder search for folders only, with the limit", async () => {
    const { sidecar, finder } = searcher(HOME, (s) => s.on("find.files", []));
    await finder.search("proj");
    const [call] = sidecar.callsOf("find.files");
    expect(Object.fromEntries(call!.query)).toEqual({
      directory: "/home/u",
      query: "proj",
      type: "directory",
      limit: "50",
    });
    expect(listed(sidecar)).toEqual([]);
  });

  it("lists each folder once for the dialog's life and asks path.get once", async () => {
    const { sidecar, finder } = searcher({ home: "", directory: "" }, (s) =>
      s.on("path.get", { home: "/home/u", directory: "/home/u", state: "", config: "", worktree: "" }),
    );
    for (const text of ["~", "~/", "~/p", "~/p/", "~"]) await finder.search(text);
    expect(sidecar.callsOf("path.get")).toHaveLength(1);
    // "p/" also walks into "proj-a", which matches "p" too.
    expect(listed(sidecar)).toEqual(["/home/u", "/home/u/p", "/home/u/proj-a"]);
  });

  it("a failed listing is empty for that search and asked again at the next keystroke", async () => {
    let refuse = true;
    const { sidecar, finder } = searcher(HOME, (s) => {
      // The folder tree's own answers, behind a refusal that can be lifted.
      const answer = (s as unknown as { handlers: Map<string, FakeHandler> }).handlers.get("file.list")!;
      s.on("file.list", (call) => (refuse ? new Response("", { status: 401 }) : answer(call)));
    });
    expect(await finder.search("~/")).not.toContain("/home/u/p");
    refuse = false;
    expect(await finder.search("~/p")).toEqual(expect.arrayContaining(["/home/u/p", "/home/u/proj-a"]));
    expect(listed(sidecar).filter((d) => d === "/home/u")).toHaveLength(2);
  });

  it("an overtaken search answers nothing and stops listing", async () => {
    const gates: (() => void)[] = [];
    const open = async () => {
      await new Promise((r) => setTimeout(r));
      gates.splice(0).forEach((go) => go());
    };
    const { sidecar, finder } = searcher(HOME, (s) => {
      const tree = folderSidecar();
      // Every listing waits until the test lets it go.
      s.on("file.list", async (call: FakeCall) => {
        await new Promise<void>((resolve) => gates.push(resolve));
        return tree.fetch(call.request.clone());
      });
    });
    const older = finder.search("/usr/local/");
    await new Promise((r) => setTimeout(r));
    const newer = finder.search("/home");
    await open();
    await open();
    await open();
    expect(await older).toBeUndefined();
    expect(await newer).toEqual(["/home", "/home/u"]);
    // The older walk never got past the root.
    expect(listed(sidecar)).toEqual(["/", "/home"]);
  });
});

describe("path forms", () => {
  it.each([
    ["C:\\Users\\\\me\\", "C:/Users/me/", "C:/Users/me", "C:/Users"],
    ["//server//share", "//server/share", "//server/share", "//server"],
    ["///etc", "/etc", "/etc", "/"],
    ["C:", "C:/", "C:/", "C:/"],
    ["C:/Users", "C:/Users", "C:/Users", "C:/"],
    ["/", "/", "/", "/"],
    ["//", "//", "//", "//"],
    ["/home/u/", "/home/u/", "/home/u", "/home"],
  ])("%j → normalised %j, trimmed %j, parent %j", (path, normalised, trimmed, parent) => {
    expect(normalizePath(path)).toBe(normalised);
    expect(trimPath(normalizePath(path))).toBe(trimmed);
    expect(parentPath(path)).toBe(parent);
  });

  it.each([
    ["/home/u", "/home/u", "~"],
    ["/Home/U/p", "/home/u", "~/p"],
    ["/home/user", "/home/u", undefined],
    ["C:\\Users\\Me\\x", "c:/users/me", "~/x"],
    ["/etc", "/", "~/etc"],
  ])("home-relative form of %j under %j is %j", (path, home, form) => {
    expect(homeRelative(path, home)).toBe(form);
  });

  it.each([
    ["~/x", "tilde"],
    ["C:\\x", "absolute"],
    ["//host/x", "absolute"],
    ["src/x", "relative"],
  ] as const)("%j is %s", (text, mode) => expect(modeOf(text)).toBe(mode));

  it.each([
    ["/home/u/p", "~/p", "~/p/"],
    ["/home/u", "~", "~/"],
    ["/home/u/p", "/h", "/home/u/p/"],
    ["/usr/local", "lo", "/usr/local/"],
    ["/", "/", "/"],
  ])("Tab on %j after typing %j completes to %j", (absolute, typed, completion) => {
    expect(completionText(absolute, "/home/u", typed)).toBe(completion);
  });
});

describe("recent projects", () => {
  const at = (updated?: number, created = 1, archived?: number) => ({ time: { created, updated, archived } });
  it("orders by the newest live session over worktree and sandboxes, ties in list order, five at most", () => {
    const sessions: Record<string, ReturnType<typeof at>[]> = {
      "/a": [at(10)],
      "/b": [at(undefined, 30)],
      "/b-sandbox": [at(50)],
      "/c": [at(90, 1, 95)], // archived: counts for nothing
      "/d": [at(10)],
      "/e": [at(40)],
      "/f": [at(20)],
      "/g": [at(5)],
    };
    const projects = ["/a", "/b", "/c", "/d", "/e", "/f", "/g"].map((worktree) => ({
      worktree,
      sandboxes: worktree === "/b" ? ["/b-sandbox"] : [],
    }));
    const order = recentProjects(projects, (dir) => sessions[dir] ?? []).map((p) => p.worktree);
    expect(order).toEqual(["/b", "/e", "/f", "/a", "/d"]);
  });
});
