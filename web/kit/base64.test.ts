import { describe, expect, it } from "vitest";
import { base64Decode, base64Encode } from "./base64";

describe("route-segment codec", () => {
  it.each([
    ["/home/me/project", "L2hvbWUvbWUvcHJvamVjdA"],
    ["", ""],
    // Bytes 0xfb 0xff would give "+" and "/" in plain base64.
    ["\u{fbff}?>", "76-_Pz4"],
  ])("%j ⇄ %j", (text, segment) => {
    expect(base64Encode(text)).toBe(segment);
    expect(base64Decode(segment)).toBe(text);
  });

  it("round-trips text beyond ASCII", () => {
    for (const text of ["/项目/文件夹", "C:\\Users\\åsa", "😀/x"]) {
      const segment = base64Encode(text);
      expect(segment).toMatch(/^[A-Za-z0-9_-]*$/);
      expect(base64Decode(segment)).toBe(text);
    }
  });

  it.each([
    ["/home/me", "characters outside the alphabet"],
    ["abc=", "padding"],
    ["a", "a length no encoder makes"],
    ["_w", "bytes that are not UTF-8"],
  ])("rejects %j (%s)", (segment) => {
    expect(() => base64Decode(segment)).toThrow();
  });
});
