import { describe, expect, it } from "vitest";
import { getDirectory, getFilename, getFilenameTruncated } from "./path";

describe("path helpers", () => {
  it.each([
    ["src\\lib\\a.ts", "a.ts", "src/lib/"],
    ["dir/", "dir", "/"],
    ["/home/me/project/", "project", "/home/me/"],
    ["a.ts", "a.ts", "/"],
    ["", "", ""],
  ])("%j → name %j, directory %j", (path, name, directory) => {
    expect(getFilename(path)).toBe(name);
    expect(getDirectory(path)).toBe(directory);
  });

  it.each([
    ["a-very-long-component-name.tsx", 20, "a-very-long-com…" + ".tsx"],
    ["x".repeat(30), 20, "x".repeat(19) + "…"],
    ["src/short.ts", 20, "short.ts"],
    // A leading dot is no extension.
    [".a-very-long-dotfile-name", 10, ".a-very-l…"],
    // The extension leaves no room for the stem.
    ["name.verylongextension", 8, "name.ve…"],
  ])("truncates %j to %i", (path, max, expected) => {
    const result = getFilenameTruncated(path, max);
    expect(result).toBe(expected);
    expect(Array.from(result).length).toBeLessThanOrEqual(max);
  });
});
