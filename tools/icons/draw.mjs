// Draws the Halvi icons: a rounded tile with a half-filled "H" (two posts,
// the right one cut at the crossbar), for the web interface (web/public), the
// desktop's icon theme (packaging/icons) and the window icon compiled into the
// host (config/default_icon.inc). Run with node; the outputs are committed, so
// the build does not need this. With --check it only reports stale outputs,
// judging images by their pixels.
import { readFileSync, writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { icoOf, sameImage } from "./png.mjs";

const ROOT = new URL("../../", import.meta.url);
const TILE = [0x2b, 0x2d, 0x30];
const INK = [0xf3, 0xb4, 0x4c];

// Shapes on a 0..1 square; a pixel's cover is sampled 4×4 for smooth edges.
function roundedRect(x, y, x0, y0, x1, y1, r) {
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r && x >= x0 && x <= x1 && y >= y0 && y <= y1;
}
const tile = (x, y) => roundedRect(x, y, 0, 0, 1, 1, 0.22);
const mark = (x, y) =>
  roundedRect(x, y, 0.26, 0.22, 0.39, 0.78, 0.04) ||
  roundedRect(x, y, 0.61, 0.46, 0.74, 0.78, 0.04) ||
  roundedRect(x, y, 0.26, 0.44, 0.74, 0.56, 0.04);

function raster(width, height, paint) {
  const px = new Uint8Array(width * height * 4);
  for (let j = 0; j < height; j++)
    for (let i = 0; i < width; i++) {
      let acc = [0, 0, 0, 0];
      for (let sy = 0; sy < 4; sy++)
        for (let sx = 0; sx < 4; sx++) {
          const c = paint((i + (sx + 0.5) / 4) / width, (j + (sy + 0.5) / 4) / height);
          if (c) acc = [acc[0] + c[0], acc[1] + c[1], acc[2] + c[2], acc[3] + 255];
        }
      const n = acc[3] / 255;
      const o = (j * width + i) * 4;
      if (n > 0) for (let k = 0; k < 3; k++) px[o + k] = Math.round(acc[k] / n);
      px[o + 3] = Math.round(acc[3] / 16);
    }
  return px;
}

const CRC = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});
function crc32(buf) {
  let c = -1;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
function png(width, height, rgba) {
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let j = 0; j < height; j++)
    Buffer.from(rgba.buffer, j * width * 4, width * 4).copy(rows, j * (width * 4 + 1) + 1);
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", head),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
const icon = (size) =>
  png(
    size,
    size,
    raster(size, size, (x, y) => (mark(x, y) ? INK : tile(x, y) ? TILE : null)),
  );

// An ICO file may hold PNG images directly.
const ico = (sizes) => icoOf(sizes.map(icon), sizes);

// The share image: the tile centred on the dark background.
function share(width, height) {
  const side = height * 0.5;
  const x0 = (width - side) / 2;
  const y0 = (height - side) / 2;
  return png(
    width,
    height,
    raster(width, height, (x, y) => {
      const u = (x * width - x0) / side;
      const v = (y * height - y0) / side;
      if (u >= 0 && u <= 1 && v >= 0 && v <= 1) {
        if (mark(u, v)) return INK;
        if (tile(u, v)) return [0x3a, 0x3d, 0x41];
      }
      return [0x1f, 0x20, 0x23];
    }),
  );
}

const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">
  <rect width="100" height="100" rx="22" fill="#2b2d30"/>
  <g fill="#f3b44c">
    <rect x="26" y="22" width="13" height="56" rx="4"/>
    <rect x="61" y="46" width="13" height="32" rx="4"/>
    <rect x="26" y="44" width="48" height="12" rx="4"/>
  </g>
</svg>
`;

// The window icon as the host takes it: raw RGBA bytes, 16 a line.
function rgbaInclude(size) {
  const px = raster(size, size, (x, y) => (mark(x, y) ? INK : tile(x, y) ? TILE : null));
  const lines = [`// ${size} x ${size} RGBA, drawn by tools/icons/draw.mjs; do not edit.`];
  for (let k = 0; k < px.length; k += 16)
    lines.push(Array.from(px.subarray(k, k + 16), (b) => `0x${b.toString(16).padStart(2, "0")},`).join(" "));
  return lines.join("\n") + "\n";
}

const outputs = [
  ["web/public/favicon-96x96-v3.png", () => icon(96)],
  ["web/public/apple-touch-icon-v3.png", () => icon(180)],
  ["web/public/web-app-manifest-192x192.png", () => icon(192)],
  ["web/public/web-app-manifest-512x512.png", () => icon(512)],
  ["web/public/favicon-v3.ico", () => ico([16, 32, 48])],
  ["web/public/favicon-v3.svg", () => svg],
  ["web/public/social-share.png", () => share(1200, 630)],
  ...[16, 24, 32, 48, 64, 128, 256, 512].map((s) => [`packaging/icons/${s}.png`, () => icon(s)]),
  ["config/default_icon.inc", () => rgbaInclude(32)],
];

const check = process.argv.includes("--check");
const stale = [];
for (const [path, draw] of outputs) {
  const want = Buffer.from(draw());
  const file = new URL(path, ROOT);
  if (!check) writeFileSync(file, want);
  else {
    let have = null;
    try {
      have = readFileSync(file);
    } catch {}
    if (!have || !sameImage(have, want)) stale.push(path);
  }
}
if (stale.length) {
  console.error(`stale icons (run node tools/icons/draw.mjs): ${stale.join(", ")}`);
  process.exit(1);
}
