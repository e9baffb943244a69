import { beforeEach, describe, expect, it } from "vitest";
import { IMAGE_COMPOSER_KEY, MAX_DEPTH, prepareValue, WALK_LIMIT } from "./offload";

const KIB = 1024;
const b64 = (length: number) => "A".repeat(length);
const dataUrl = (type: string, length: number) => `data:image/${type};base64,${b64(length)}`;
const url = (mime: string, payload: string) => `halvi-asset://localhost/${mime.slice(6)}-${payload.length}`;

let requests: [string, string][];
let failing: boolean;
const storeAsset = async (mime: string, data: string) => {
  requests.push([mime, data]);
  if (failing) throw "Persisted asset is not valid base64";
  return url(mime, data);
};

beforeEach(() => {
  requests = [];
  failing = false;
});

// The scan path is taken for values of 4 MiB and more: pad the top object.
const PAD = "x".repeat(WALK_LIMIT);
function encode(path: "walk" | "scan", value: Record<string, unknown>): string {
  return JSON.stringify(path === "scan" ? { pad: PAD, ...value } : value);
}
function decode(text: string): unknown {
  const { pad, ...rest } = JSON.parse(text);
  return rest;
}

function nest(depth: number, leaf: unknown): Record<string, unknown> {
  // Top object + arrays + the leaf object = depth containers.
  let inner: unknown = leaf;
  for (let i = 0; i < depth - 2; i++) inner = [inner];
  return { entries: inner };
}

const png40 = dataUrl("png", 40 * KIB);
const png40Url = url("image/png", b64(40 * KIB));

type Case = [name: string, key: string, input: Record<string, unknown>, expected: Record<string, unknown>];
const cases: Case[] = [
  [
    "a 40 KiB PNG dataUrl becomes an asset",
    "prompt-history",
    { entries: [{ dataUrl: png40, text: "hi" }] },
    { entries: [{ dataUrl: png40Url, text: "hi" }] },
  ],
  [
    "a 20 KiB one stays inline",
    "prompt-history",
    { entries: [{ dataUrl: dataUrl("png", 20 * KIB) }] },
    { entries: [{ dataUrl: dataUrl("png", 20 * KIB) }] },
  ],
  [
    "a data URL among array texts stays",
    "prompt-history",
    { entries: [[png40]], dataUrl: [png40] },
    { entries: [[png40]], dataUrl: [png40] },
  ],
  [
    "the type is read case-insensitively",
    "prompt-history",
    { entries: [{ preview: `DATA:IMAGE/JPEG;BASE64,${b64(40 * KIB)}` }] },
    { entries: [{ preview: url("image/jpeg", b64(40 * KIB)) }] },
  ],
  ["other fields of the key are kept", "prompt-history", { entries: [{ url: png40 }] }, { entries: [{ url: png40 }] }],
  ["other keys are never scanned", "settings.v4", { dataUrl: png40 }, { dataUrl: png40 }],
  [
    "bare base64 next to image/png is replaced",
    IMAGE_COMPOSER_KEY,
    { items: [{ mime: "image/png", data: b64(40 * KIB) }] },
    { items: [{ mime: "image/png", data: url("image/png", b64(40 * KIB)) }] },
  ],
  [
    "bare data next to image/bmp is kept",
    IMAGE_COMPOSER_KEY,
    { items: [{ mime: "image/bmp", data: b64(40 * KIB) }] },
    { items: [{ mime: "image/bmp", data: b64(40 * KIB) }] },
  ],
  [
    "a data URL of another type than its mime is kept",
    IMAGE_COMPOSER_KEY,
    { items: [{ mime: "image/png", data: dataUrl("gif", 40 * KIB) }] },
    { items: [{ mime: "image/png", data: dataUrl("gif", 40 * KIB) }] },
  ],
  [
    "text that is not base64 is kept",
    IMAGE_COMPOSER_KEY,
    { items: [{ mime: "image/png", data: "not base64! ".repeat(4 * KIB) }] },
    { items: [{ mime: "image/png", data: "not base64! ".repeat(4 * KIB) }] },
  ],
  [
    "structure fields and a mime after its data",
    "structure-super-folder",
    { output: png40, nodes: [{ data: dataUrl("webp", 40 * KIB), mime: "image/webp" }] },
    { output: png40Url, nodes: [{ data: url("image/webp", b64(40 * KIB)), mime: "image/webp" }] },
  ],
  [
    "depth 256 is walked",
    "prompt-history",
    nest(MAX_DEPTH, { dataUrl: png40 }),
    nest(MAX_DEPTH, { dataUrl: png40Url }),
  ],
  [
    "depth 257 is left unchanged",
    "prompt-history",
    nest(MAX_DEPTH + 1, { dataUrl: png40 }),
    nest(MAX_DEPTH + 1, { dataUrl: png40 }),
  ],
];

describe.each(["walk", "scan"] as const)("image offload (%s path)", (path) => {
  it.each(cases)("%s", async (_, key, input, expected) => {
    const out = await prepareValue(key, encode(path, input), storeAsset);
    expect(decode(out)).toEqual(expected);
  });

  it("leaves a value with trailing garbage unchanged", async () => {
    const text = `${encode(path, { entries: [{ dataUrl: png40 }] })} x`;
    expect(await prepareValue("prompt-history", text, storeAsset)).toBe(text);
    expect(requests).toEqual([]);
  });

  it("keeps the image inline when store_asset fails", async () => {
    failing = true;
    const text = encode(path, { entries: [{ dataUrl: png40 }] });
    expect(await prepareValue("prompt-history", text, storeAsset)).toBe(text);
    expect(requests).toHaveLength(1);
  });

  it("asks once per distinct image and strips white space from the payload", async () => {
    const wrapped = `data:image/png;base64,${b64(20 * KIB)}\n ${b64(20 * KIB)}`;
    const text = encode(path, { entries: [{ dataUrl: wrapped }, { dataUrl: wrapped }, { preview: png40 }] });
    const out = decode(await prepareValue("prompt-history", text, storeAsset)) as { entries: Record<string, string>[] };
    expect(requests).toEqual([
      ["image/png", b64(40 * KIB)],
      ["image/png", b64(40 * KIB)],
    ]);
    expect(out.entries.map((e) => e.dataUrl ?? e.preview)).toEqual([png40Url, png40Url, png40Url]);
  });
});

describe("image offload of large values", () => {
  it("changes only the replaced spans, byte for byte", async () => {
    // Pretty-printed, with escapes and a number form JSON.stringify would rewrite.
    const head = `{\n  "pad": "${PAD}",\n  "note": "caf\\u00e9 \\/ \\"q\\"",\n  "n": 1.50E+2,\n  "entries": [ { "dataUrl" : `;
    const tail = ` , "k": [ true,false , null ] } ]\n}\n`;
    const text = `${head}"${png40}"${tail}`;
    const out = await prepareValue("prompt-history", text, storeAsset);
    expect(out).toBe(`${head}"${png40Url}"${tail}`);
  });

  it("reads an escaped image text and the mime of its object", async () => {
    const escaped = `data:image\\/png;base64,${b64(40 * KIB)}`;
    const text = `{"pad":"${PAD}","items":[{"data":"${escaped}","mime":"image\\u002fpng"}]}`;
    const out = await prepareValue(IMAGE_COMPOSER_KEY, text, storeAsset);
    expect(out).toBe(`{"pad":"${PAD}","items":[{"data":"${png40Url}","mime":"image\\u002fpng"}]}`);
  });

  it.each([
    ["an unterminated string", `{"pad":"${PAD}","entries":[{"dataUrl":"${png40}`],
    ["a raw control character", `{"pad":"${PAD}\u0001","entries":[{"dataUrl":"${png40}"}]}`],
    ["a bad escape", `{"pad":"${PAD}\\x","entries":[{"dataUrl":"${png40}"}]}`],
    ["a missing comma", `{"pad":"${PAD}" "entries":[{"dataUrl":"${png40}"}]}`],
  ])("leaves malformed text unchanged: %s", async (_, text) => {
    expect(await prepareValue("prompt-history", text, storeAsset)).toBe(text);
  });
});
