// Draws the Halvi mark, one drawing for every place it shows: a dark rounded
// tile with the two posts of an "H" and an orange arch joining them, for the
// interface's own mark and logo (web/kit/assets), the web interface's icons
// (web/public), the desktop's icon theme (packaging/icons) and the window icon
// compiled into the host (config/default_icon.inc). Run with node; the outputs
// are committed, so the build does not need this. With --check it only
// reports stale outputs, judging images by their pixels.
import { readFileSync, writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { icoOf, sameImage } from "./png.mjs";

const ROOT = new URL("../../", import.meta.url);

// The drawing on a 64-unit square: round-capped strokes over the tile, the
// arch drawn last.
const SIZE = 64;
const TILE = { colour: "#1f2023", radius: 14 };
const POSTS = {
  colour: "#eef1f5",
  width: 7,
  lines: [
    [20, 16, 20, 48],
    [44, 16, 44, 48],
  ],
};
const ARCH = { colour: "#f2a33a", width: 6, curve: [20, 34, 26, 26, 38, 26, 44, 34] };
const SHARE_BACKGROUND = "#2b2d30";

const rgb = (hex) => [1, 3, 5].map((k) => parseInt(hex.slice(k, k + 2), 16));
const INK = { tile: rgb(TILE.colour), posts: rgb(POSTS.colour), arch: rgb(ARCH.colour) };

// The arch as a polyline fine enough that its distance is the curve's.
const ARCH_POINTS = Array.from({ length: 33 }, (_, k) => {
  const t = k / 32;
  const [x0, y0, x1, y1, x2, y2, x3, y3] = ARCH.curve;
  const b = [(1 - t) ** 3, 3 * (1 - t) ** 2 * t, 3 * (1 - t) * t ** 2, t ** 3];
  return [b[0] * x0 + b[1] * x1 + b[2] * x2 + b[3] * x3, b[0] * y0 + b[1] * y1 + b[2] * y2 + b[3] * y3];
});

function segmentDistance(x, y, x0, y0, x1, y1) {
  const dx = x1 - x0;
  const dy = y1 - y0;
  const t = Math.max(0, Math.min(1, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy || 1)));
  return Math.hypot(x - x0 - t * dx, y - y0 - t * dy);
}
function roundedRect(x, y, x0, y0, x1, y1, r) {
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r && x >= x0 && x <= x1 && y >= y0 && y <= y1;
}
// Its bounds, so that only points near it measure their distance to it.
const ARCH_BOUNDS = [0, 1].map((axis) => {
  const values = ARCH_POINTS.map((point) => point[axis]);
  return [Math.min(...values) - ARCH.width / 2, Math.max(...values) + ARCH.width / 2];
});
const onArch = (x, y) => {
  const [[left, right], [top, bottom]] = ARCH_BOUNDS;
  if (x < left || x > right || y < top || y > bottom) return false;
  for (let k = 1; k < ARCH_POINTS.length; k++) {
    const [x0, y0] = ARCH_POINTS[k - 1];
    const [x1, y1] = ARCH_POINTS[k];
    if (segmentDistance(x, y, x0, y0, x1, y1) <= ARCH.width / 2) return true;
  }
  return false;
};
const onPost = (x, y) =>
  POSTS.lines.some(([x0, y0, x1, y1]) => segmentDistance(x, y, x0, y0, x1, y1) <= POSTS.width / 2);

/** The mark's colour at (u, v) on the unit square, or null outside its tile. */
function mark(u, v) {
  const x = u * SIZE;
  const y = v * SIZE;
  if (!roundedRect(x, y, 0, 0, SIZE, SIZE, TILE.radius)) return null;
  if (onArch(x, y)) return INK.arch;
  if (onPost(x, y)) return INK.posts;
  return INK.tile;
}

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
const icon = (size) => png(size, size, raster(size, size, mark));

// An ICO file may hold PNG images directly.
const ico = (sizes) => icoOf(sizes.map(icon), sizes);

// The share image: the tile centred on the dark background.
function share(width, height) {
  const background = rgb(SHARE_BACKGROUND);
  const side = height * 0.5;
  const x0 = (width - side) / 2;
  const y0 = (height - side) / 2;
  return png(
    width,
    height,
    raster(width, height, (x, y) => {
      const u = (x * width - x0) / side;
      const v = (y * height - y0) / side;
      return (u >= 0 && u <= 1 && v >= 0 && v <= 1 && mark(u, v)) || background;
    }),
  );
}

// The same drawing as vectors: the tile, the posts, the arch.
const path = (d, { colour, width }) =>
  `<path d="${d}" stroke="${colour}" stroke-width="${width}" stroke-linecap="round" fill="none"/>`;
const MARK_SHAPES = [
  `<rect width="${SIZE}" height="${SIZE}" rx="${TILE.radius}" fill="${TILE.colour}"/>`,
  path(POSTS.lines.map(([x0, y0, x1, y1]) => `M${x0} ${y0}L${x1} ${y1}`).join(""), POSTS),
  path(`M${ARCH.curve.slice(0, 2).join(" ")}C${ARCH.curve.slice(2).join(" ")}`, ARCH),
];
const svg = (width, extra = []) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${width} ${SIZE}">
${[...MARK_SHAPES, ...extra].map((shape) => `  ${shape}`).join("\n")}
</svg>
`;
// The logo: the mark with the name beside it.
const LOGO_NAME = `<text x="80" y="45" font-family="Inter, system-ui, sans-serif" font-size="38" font-weight="600" fill="#7b818c">Halvi</text>`;

// The window icon as the host takes it: raw RGBA bytes, 16 a line.
function rgbaInclude(size) {
  const px = raster(size, size, mark);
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
  ["web/public/favicon-v3.svg", () => svg(SIZE)],
  ["web/kit/assets/halvi-mark.svg", () => svg(SIZE)],
  ["web/kit/assets/halvi-logo.svg", () => svg(232, [LOGO_NAME])],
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
