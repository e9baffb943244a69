// One small image compressed two ways (zlib level 9 with no row filter,
// level 1 with every filter type in turn) and once with a pixel changed.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { pngPixels, sameImage } from "./png.mjs";

const fixture = (name) => readFileSync(new URL(`testdata/${name}`, import.meta.url));
const plain = fixture("plain.png");
const filtered = fixture("filtered.png");
const off = fixture("one-pixel-off.png");

// An ICO holding the given PNGs, each entry saying the given size.
function ico(images, size = 5) {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach((img, k) => {
    const e = 6 + 16 * k;
    head[e] = size;
    head[e + 1] = size;
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(img.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += img.length;
  });
  return Buffer.concat([head, ...images]);
}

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
