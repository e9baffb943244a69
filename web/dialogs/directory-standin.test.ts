// @vitest-environment node
// The picker's search against the stand-in sidecar over a real folder tree:
// listings keep folders only, the folder search gets past links that cannot
// be resolved, and a listing never reaches outside the folder it names.
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createSdkForServer } from "../sdk/client";
import { startStandin, type RunningStandin } from "../sdk/testing/standin";
import { createDirectorySearch, type DirectoryClient } from "./directory-search";

let standin: RunningStandin;
let root: string;
beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), "halvi-picker-"));
  mkdirSync(join(root, "deep", "inner", "target-folder"), { recursive: true });
  mkdirSync(join(root, "other"));
  writeFileSync(join(root, "notes.txt"), "x");
  symlinkSync(join(root, "other"), join(root, "linked"));
  // Links to themselves beside every folder of the way: resolving one fails.
  for (const dir of [root, join(root, "deep"), join(root, "deep", "inner")])
    for (let i = 0; i < 8; i++) symlinkSync(`loop${i}`, join(dir, `loop${i}`));
  standin = await startStandin({ HOME: root });
});
afterAll(async () => {
  await standin?.stop();
  rmSync(root, { recursive: true, force: true });
});

const client = () =>
  createSdkForServer({
    server: { url: standin.url, username: standin.username, password: standin.password },
    throwOnError: true,
  });
const finder = () =>
  createDirectorySearch({
    client: client() as unknown as DirectoryClient,
    paths: () => ({ home: root, directory: root }),
  });

describe("directory search over the stand-in", () => {
  it("lists the folders of a real folder, links to folders among them", async () => {
    expect(await finder().search("~/")).toEqual([root, ...["deep", "linked", "other"].map((n) => join(root, n))]);
  });

  it("finds a nested folder by a plain word past links it cannot resolve", async () => {
    expect(await finder().search("target")).toEqual([join(root, "deep", "inner", "target-folder")]);
  });

  it("a missing folder is an empty one", async () => {
    expect(await finder().search(join(root, "gone") + "/")).toEqual([]);
  });

  it("refuses a listing path that leaves the folder it names", async () => {
    const deep = join(root, "deep");
    const inside = await client().file.list({ directory: deep, path: "inner/../inner" });
    expect((inside.data as { name: string }[]).map((e) => e.name)).toContain("target-folder");
    for (const path of ["../other", "inner/../../other", join(root, "other")]) {
      const refused = await client()
        .file.list({ directory: deep, path })
        .then(
          () => undefined,
          (error: unknown) => error,
        );
      expect(refused, path).toMatchObject({ name: "BadRequestError" });
    }
  });
});
