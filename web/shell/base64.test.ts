import { describe, expect, it } from "vitest";
import { base64Decode, base64Encode, base64ToBytes, base64Utf8, bytesToBase64 } from "./base64";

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

describe("standard base64", () => {
  it.each([
    ["no bytes", new Uint8Array(0)],
    ["every byte value", Uint8Array.from({ length: 256 }, (_, i) => i)],
    // Past one chunk of the encoder, so that the chunks join without a seam.
    ["a large body", Uint8Array.from({ length: 0x8000 * 2 + 7 }, (_, i) => (i * 31) & 255)],
  ])("round-trips %s", (_, bytes) => {
    const text = bytesToBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString("base64"));
    expect(Buffer.from(base64ToBytes(text)).equals(Buffer.from(bytes))).toBe(true);
  });

  it.each([
    ["user:pass", "dXNlcjpwYXNz"],
    ["ünï:ç😀", "w7xuw686w6fwn5iA"],
  ])("encodes the UTF-8 bytes of %j", (text, expected) => {
    expect(base64Utf8(text)).toBe(expected);
  });
});
