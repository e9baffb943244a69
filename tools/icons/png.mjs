// Compares icons by what they show: a PNG's compressed bytes depend on the
// zlib inside the Node that wrote it, its decoded pixels do not.
import { inflateSync } from "node:zlib";

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const isPng = (buf) => buf.length >= 8 && buf.subarray(0, 8).equals(SIGNATURE);

// Width, height and the RGBA rows of an 8-bit truecolour-with-alpha PNG
// (the only kind drawn here), unfiltered; throws on anything else.
export function pngPixels(buf) {
  if (!isPng(buf)) throw new Error("not a PNG");
  let at = 8;
  let head = null;
  const data = [];
  while (at + 8 <= buf.length) {
    const length = buf.readUInt32BE(at);
    const type = buf.toString("latin1", at + 4, at + 8);
    const body = buf.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") head = body;
    else if (type === "IDAT") data.push(body);
    else if (type === "IEND") break;
    at += 12 + length;
  }
  if (!head) throw new Error("PNG without IHDR");
  const width = head.readUInt32BE(0);
  const height = head.readUInt32BE(4);
  if (head[8] !== 8 || head[9] !== 6 || head[12] !== 0) throw new Error("PNG is not 8-bit RGBA, non-interlaced");
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * 4;
  if (raw.length !== (stride + 1) * height) throw new Error("PNG data has the wrong size");
  const px = Buffer.alloc(stride * height);
  for (let j = 0; j < height; j++) {
    const filter = raw[j * (stride + 1)];
    const line = raw.subarray(j * (stride + 1) + 1, (j + 1) * (stride + 1));
    const out = px.subarray(j * stride, (j + 1) * stride);
    const up = j > 0 ? px.subarray((j - 1) * stride, j * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? out[i - 4] : 0;
      const b = up[i];
      const c = i >= 4 ? up[i - 4] : 0;
      let p;
      if (filter === 0) p = 0;
      else if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) {
        const e = a + b - c;
        const [da, db, dc] = [Math.abs(e - a), Math.abs(e - b), Math.abs(e - c)];
        p = da <= db && da <= dc ? a : db <= dc ? b : c;
      } else throw new Error(`PNG row ${j} has unknown filter ${filter}`);
      out[i] = (line[i] + p) & 0xff;
    }
  }
  return { width, height, px };
}

// An ICO's directory (sizes, depths) and its images, each a PNG here.
function icoImages(buf) {
  if (buf.length < 6 || buf.readUInt16LE(0) !== 0 || buf.readUInt16LE(2) !== 1) return null;
  const count = buf.readUInt16LE(4);
  const images = [];
  for (let k = 0; k < count; k++) {
    const e = 6 + 16 * k;
    if (e + 16 > buf.length) return null;
    const size = buf.readUInt32LE(e + 8);
    const offset = buf.readUInt32LE(e + 12);
    images.push({ entry: buf.subarray(e, e + 8), image: buf.subarray(offset, offset + size) });
  }
  return images;
}

function samePixels(a, b) {
  try {
    const x = pngPixels(a);
    const y = pngPixels(b);
    return x.width === y.width && x.height === y.height && x.px.equals(y.px);
  } catch {
    return false;
  }
}

// PNGs and ICOs of PNGs are equal when they show the same pixels; any
// other file when its bytes are the same.
export function sameImage(have, want) {
  if (isPng(want)) return samePixels(have, want);
  const w = icoImages(want);
  if (w && w.every(({ image }) => isPng(image))) {
    const h = icoImages(have);
    return (
      !!h &&
      h.length === w.length &&
      h.every((img, k) => img.entry.equals(w[k].entry) && samePixels(img.image, w[k].image))
    );
  }
  return have.equals(want);
}

// An ICO file holding the given PNG images, each entry saying its size.
export function icoOf(images, sizes) {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach((img, k) => {
    const e = 6 + 16 * k;
    head[e] = sizes[k] % 256;
    head[e + 1] = sizes[k] % 256;
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(img.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += img.length;
  });
  return Buffer.concat([head, ...images]);
}
