// A fake sidecar whose file calls answer from a small folder tree, for the
// directory picker's tests.
import { FakeSidecar, reply, type FakeCall } from "../../sdk/testing/fake-sidecar";
import type { DirectoryClient } from "../directory-search";

/** Folder → its entries; a name ending in "/" is a folder, any other a file. */
export type Tree = Record<string, string[]>;

const numbered = (prefix: string, count: number) =>
  Array.from({ length: count }, (_, i) => `${prefix}${String(i).padStart(2, "0")}/`);

export const TREE: Tree = {
  "/": ["etc/", "home/", "user/", "usr/", "vmlinuz"],
  "/usr": ["bin/", "lib/", "local/", "share/"],
  "/usr/local": numbered("c", 35),
  "/user": ["logs/"],
  "/home": ["u/"],
  "/home/u": ["p/", "proj-a/", "q/", "notes.txt"],
  "/home/u/p": ["src/"],
  "/home/u/q": [],
  "C:/": ["Users/", "Windows/"],
  "C:/Users": ["me/", "Public/"],
  "C:/Users/me": ["Desktop/", "Documents/"],
};

const join = (dir: string, name: string) => (dir.endsWith("/") ? dir + name : `${dir}/${name}`);

/** Answers `file.list` from `tree` (404 for an unknown folder); other calls are the test's to add. */
export function folderSidecar(tree: Tree = TREE): FakeSidecar {
  return new FakeSidecar().on("file.list", (call: FakeCall) => {
    const dir = call.query.get("directory") ?? "";
    const names = tree[dir];
    if (!names) return reply({ name: "NotFoundError", data: { message: dir } }, 404);
    return names.map((entry) => {
      const folder = entry.endsWith("/");
      const name = folder ? entry.slice(0, -1) : entry;
      return { name, path: name, absolute: join(dir, name), type: folder ? "directory" : "file", ignored: false };
    });
  });
}

/** The folders `file.list` was asked for, in order. */
export const listed = (sidecar: FakeSidecar) => sidecar.callsOf("file.list").map((c) => c.query.get("directory"));

export const pickerClient = (sidecar: FakeSidecar) =>
  sidecar.client({ throwOnError: true }) as unknown as DirectoryClient;
