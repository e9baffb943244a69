// One small image compressed two ways (zlib level 9 with no row filter,
// level 1 with every filter type in turn) and once with a pixel changed.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { icoOf, pngPixels, sameImage } from "./png.mjs";

const fixture = (name) => readFileSync(new URL(`testdata/${name}`, import.meta.url));
const plain = fixture("plain.png");
const filtered = fixture("filtered.png");
const off = fixture("one-pixel-off.png");

// An ICO holding the given PNGs, each entry saying the given size.
const ico = (images, size = 5) =>
  icoOf(
    images,
    images.map(() => size),
  );

test("the same pixels compressed two ways are the same image", () => {
  assert.ok(!plain.equals(filtered));
  assert.ok(sameImage(plain, filtered));
  assert.ok(sameImage(filtered, plain));
  assert.equal(pngPixels(filtered).px.length, 5 * 4 * 4);
});

test("a changed pixel, a broken file or a missing image is a different image", () => {
  const cases = [
    ["one pixel changed", off, plain],
    ["truncated data", plain.subarray(0, 60), plain],
    ["not a PNG", Buffer.from("not a png"), plain],
    ["ICO with a different pixel", ico([off]), ico([plain])],
    ["ICO missing an image", ico([plain]), ico([plain, plain])],
    ["ICO entry saying another size", ico([plain], 6), ico([plain])],
  ];
  for (const [what, have, want] of cases) assert.equal(sameImage(have, want), false, what);
});

test("ICOs of PNGs compare by their images' pixels; other files by their bytes", () => {
  assert.ok(sameImage(ico([filtered, plain]), ico([plain, filtered])));
  assert.ok(sameImage(Buffer.from("<svg/>"), Buffer.from("<svg/>")));
  assert.equal(sameImage(Buffer.from("<svg/>\n"), Buffer.from("<svg/>")), false);
});
