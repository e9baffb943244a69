import { describe, expect, it } from "vitest";
import { base64Encode } from "../shell/base64";
import { createPathHelpers, decode64, encodeFilePath, sessionPath } from "./paths";

describe("path helpers", () => {
  it.each([
    ["/home/me/app", "src/main.ts", "src/main.ts"],
    ["/home/me/app", "/home/me/app/src/main.ts", "src/main.ts"],
    ["/home/me/app/", "/home/me/app/src/a.ts", "src/a.ts"],
    ["/home/me/app", "file:///home/me/app/a%20b.ts?line=3#L3", "a b.ts"],
    ["/home/me/app", "/home/me/apple/x.ts", "home/me/apple/x.ts"], // a sibling with the same prefix is not inside
    ["/home/me/app", "./lib/x.ts", "lib/x.ts"],
    ["/home/me/app", "bad%zz.ts", "bad%zz.ts"], // undecodable text kept
    ["/home/me/app", '"caf\\303\\251 \\"q\\".txt"', 'café "q".txt'], // a Git-quoted path
    ["C:\\Users\\me\\app", "c:/users/ME/app/src/x.ts", "src/x.ts"], // drive letters compare case-insensitively
    ["C:\\Users\\me\\app", "C:\\Users\\me\\app\\src\\x.ts", "src\\x.ts"],
    ["/home/me/App", "/home/me/app/x.ts", "home/me/app/x.ts"], // elsewhere case counts
  ])("in %s, normalize(%j) = %j", (dir, path, expected) => {
    expect(createPathHelpers(() => dir).normalize(path)).toBe(expected);
  });

  it.each([
    ["src/a b#.ts", "src/a%20b%23.ts"],
    ["C:\\Users\\x y", "/C:/Users/x%20y"],
    ["100%.md", "100%25.md"],
  ])("encodeFilePath(%j) = %j", (path, encoded) => {
    expect(encodeFilePath(path)).toBe(encoded);
  });

  it("turns paths into tab ids and back, only for file tabs", () => {
    const paths = createPathHelpers(() => "/home/me/app");
    expect(paths.tab("/home/me/app/a b.ts")).toBe("file://a%20b.ts");
    expect(paths.pathFromTab("file://a%20b.ts")).toBe("a b.ts");
    expect(paths.pathFromTab("review")).toBeUndefined();
    expect(paths.normalizeDir("/home/me/app//")).toBe("/home/me/app");
  });

  it("finds the directory of a session key, or nothing", () => {
    const key = `${base64Encode("/srv/proj")}/ses_1`;
    expect(sessionPath(key)?.normalize("/srv/proj/x.ts")).toBe("x.ts");
    expect(sessionPath("%%%/ses_1")).toBeUndefined();
    expect(decode64(base64Encode("/ü"))).toBe("/ü");
    expect(decode64(undefined)).toBeUndefined();
  });
});
