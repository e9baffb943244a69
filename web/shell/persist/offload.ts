// Moves large inline images out of persisted values into content-addressed
// assets before they are saved. Small values are parsed and walked; values
// of 4 MiB and more are scanned as text and only the replaced spans change,
// so the rest of a large value keeps its exact bytes.

export const MIN_IMAGE_LENGTH = 32 * 1024;
export const WALK_LIMIT = 4 * 1024 * 1024;
export const MAX_DEPTH = 256;

export const IMAGE_COMPOSER_KEY = "workspace:gpt-image-composer";

const FIELDS: Record<string, readonly string[]> = {
  "prompt-history": ["dataUrl", "preview"],
  "structure-super-folder": ["preview", "url", "output"],
};
const BARE_DATA = new Set(["structure-super-folder", IMAGE_COMPOSER_KEY]);
const MIMES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);
const DATA_URL = /^data:image\/(png|jpeg|gif|webp);base64,([\s\S]*)$/i;
const BARE_BASE64 = /^[A-Za-z0-9+/=\s]+$/;

export type StoreAsset = (mime: string, data: string) => Promise<string>;

interface Image {
  mime: string;
  payload: string;
}

function dataUrlImage(text: string): Image | undefined {
  const m = DATA_URL.exec(text);
  if (!m) return undefined;
  const [, type = "", payload = ""] = m;
  return { mime: `image/${type.toLowerCase()}`, payload: payload.replace(/\s+/g, "") };
}

function bareImage(text: string, mime: unknown): Image | undefined {
  if (typeof mime !== "string" || !MIMES.has(mime)) return undefined;
  const image = dataUrlImage(text);
  if (image) return image.mime === mime ? image : undefined;
  if (BARE_BASE64.test(text)) return { mime, payload: text.replace(/\s+/g, "") };
  return undefined;
}

interface Rules {
  fields: readonly string[];
  bare: boolean;
}

function fieldImage(rules: Rules, key: string, text: string): Image | undefined {
  if (text.length < MIN_IMAGE_LENGTH || !rules.fields.includes(key)) return undefined;
  return dataUrlImage(text);
}

// Asks the host for one asset per distinct text; a failure leaves it inline.
function assetRequests(storeAsset: StoreAsset) {
  const requests = new Map<string, Promise<string | undefined>>();
  return (text: string, image: Image) => {
    let request = requests.get(text);
    if (!request) {
      request = storeAsset(image.mime, image.payload).then(
        (url) => (typeof url === "string" && url ? url : undefined),
        () => undefined,
      );
      requests.set(text, request);
    }
    return request;
  };
}

// ---- small values: parse and walk -------------------------------------------------

interface Member {
  owner: Record<string, unknown>;
  key: string;
  text: string;
  image: Image;
}

function collect(value: unknown, rules: Rules, depth: number, out: Member[]): boolean {
  if (value === null || typeof value !== "object") return true;
  if (depth >= MAX_DEPTH) return false;
  if (Array.isArray(value)) {
    // Array elements have no key and so are never replaced themselves.
    for (const item of value) if (!collect(item, rules, depth + 1, out)) return false;
    return true;
  }
  const owner = value as Record<string, unknown>;
  for (const [key, member] of Object.entries(owner)) {
    if (typeof member === "string") {
      let image = fieldImage(rules, key, member);
      if (!image && rules.bare && key === "data" && member.length >= MIN_IMAGE_LENGTH)
        image = bareImage(member, owner.mime);
      if (image) out.push({ owner, key, text: member, image });
    } else if (!collect(member, rules, depth + 1, out)) {
      return false;
    }
  }
  return true;
}

async function walk(text: string, rules: Rules, storeAsset: StoreAsset): Promise<string> {
  let root: unknown;
  try {
    root = JSON.parse(text);
  } catch {
    return text;
  }
  const found: Member[] = [];
  if (!collect(root, rules, 0, found) || found.length === 0) return text;
  const request = assetRequests(storeAsset);
  const urls = await Promise.all(found.map((m) => request(m.text, m.image)));
  let replaced = false;
  found.forEach((m, i) => {
    const url = urls[i];
    if (url === undefined) return;
    m.owner[m.key] = url;
    replaced = true;
  });
  return replaced ? JSON.stringify(root) : text;
}

// ---- large values: scan the text ------------------------------------------------

interface Span {
  start: number;
  end: number;
  text: string;
  image: Image;
}

class Malformed extends Error {}

const STRING_RUN = /[^"\\\u0000-\u001f]*/y;
const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
const HEX4 = /[0-9a-fA-F]{4}/y;

class Scanner {
  pos = 0;
  readonly spans: Span[] = [];

  constructor(
    private readonly src: string,
    private readonly rules: Rules,
  ) {}

  run(): Span[] {
    this.ws();
    this.value(0);
    this.ws();
    if (this.pos !== this.src.length) throw new Malformed();
    return this.spans;
  }

  private ws(): void {
    const s = this.src;
    let c = s.charCodeAt(this.pos);
    while (c === 32 || c === 9 || c === 10 || c === 13) c = s.charCodeAt(++this.pos);
  }

  private value(depth: number): void {
    const c = this.src[this.pos];
    if (c === "{") return this.object(depth + 1);
    if (c === "[") return this.array(depth + 1);
    if (c === '"') return void this.string();
    for (const word of ["true", "false", "null"])
      if (this.src.startsWith(word, this.pos)) {
        this.pos += word.length;
        return;
      }
    NUMBER.lastIndex = this.pos;
    if (!NUMBER.test(this.src) || NUMBER.lastIndex === this.pos) throw new Malformed();
    this.pos = NUMBER.lastIndex;
  }

  // Answers the token's span; `decode` gives its text (escapes resolved).
  private string(): { start: number; end: number; decode: () => string } {
    const s = this.src;
    const start = this.pos;
    let i = start + 1;
    let escaped = false;
    for (;;) {
      STRING_RUN.lastIndex = i;
      STRING_RUN.test(s);
      i = STRING_RUN.lastIndex;
      const c = s.charCodeAt(i);
      if (c === 34) break;
      if (c !== 92) throw new Malformed(); // control character or end of text
      escaped = true;
      const e = s[i + 1];
      if (e === "u") {
        HEX4.lastIndex = i + 2;
        if (!HEX4.test(s)) throw new Malformed();
        i += 6;
      } else if (e !== undefined && '"\\/bfnrt'.includes(e)) {
        i += 2;
      } else {
        throw new Malformed();
      }
    }
    const end = i + 1;
    this.pos = end;
    return {
      start,
      end,
      decode: () => (escaped ? (JSON.parse(s.slice(start, end)) as string) : s.slice(start + 1, end - 1)),
    };
  }

  private expect(c: string): void {
    if (this.src[this.pos] !== c) throw new Malformed();
    this.pos++;
  }

  private array(depth: number): void {
    if (depth > MAX_DEPTH) throw new Malformed();
    this.pos++;
    this.ws();
    if (this.src[this.pos] === "]") return void this.pos++;
    for (;;) {
      this.ws();
      this.value(depth);
      this.ws();
      if (this.src[this.pos] === ",") {
        this.pos++;
        continue;
      }
      return this.expect("]");
    }
  }

  private object(depth: number): void {
    if (depth > MAX_DEPTH) throw new Malformed();
    this.pos++;
    this.ws();
    let mime: string | undefined;
    const data: { start: number; end: number; text: string }[] = [];
    if (this.src[this.pos] === "}") {
      this.pos++;
      return;
    }
    for (;;) {
      this.ws();
      if (this.src[this.pos] !== '"') throw new Malformed();
      const key = this.string().decode();
      this.ws();
      this.expect(":");
      this.ws();
      if (this.src[this.pos] === '"') {
        const token = this.string();
        const long = token.end - token.start - 2 >= MIN_IMAGE_LENGTH;
        if (key === "mime") mime = token.decode();
        else if (long && this.rules.fields.includes(key)) {
          const text = token.decode();
          const image = fieldImage(this.rules, key, text);
          if (image) this.spans.push({ start: token.start, end: token.end, text, image });
        } else if (long && this.rules.bare && key === "data") {
          data.push({ start: token.start, end: token.end, text: token.decode() });
        }
      } else {
        this.value(depth);
      }
      this.ws();
      if (this.src[this.pos] === ",") {
        this.pos++;
        continue;
      }
      this.expect("}");
      break;
    }
    // The mime may stand before or after its data, so decide at the end.
    for (const d of data) {
      if (d.text.length < MIN_IMAGE_LENGTH) continue;
      const image = bareImage(d.text, mime);
      if (image) this.spans.push({ ...d, image });
    }
  }
}

async function scan(text: string, rules: Rules, storeAsset: StoreAsset): Promise<string> {
  let spans: Span[];
  try {
    spans = new Scanner(text, rules).run();
  } catch (err) {
    if (err instanceof Malformed || err instanceof SyntaxError) return text;
    throw err;
  }
  if (spans.length === 0) return text;
  spans.sort((a, b) => a.start - b.start);
  const request = assetRequests(storeAsset);
  const urls = await Promise.all(spans.map((s) => request(s.text, s.image)));
  const parts: string[] = [];
  let at = 0;
  spans.forEach((s, i) => {
    const url = urls[i];
    if (url === undefined) return;
    parts.push(text.slice(at, s.start), JSON.stringify(url));
    at = s.end;
  });
  if (at === 0) return text;
  parts.push(text.slice(at));
  return parts.join("");
}

/** The value to save for `key`: large inline images replaced by asset URLs. */
export async function prepareValue(key: string, text: string, storeAsset: StoreAsset): Promise<string> {
  const rules: Rules = { fields: FIELDS[key] ?? [], bare: BARE_DATA.has(key) };
  if (rules.fields.length === 0 && !rules.bare) return text;
  if (text.length < MIN_IMAGE_LENGTH) return text;
  if (!rules.bare && !/data:image\//i.test(text)) return text;
  return text.length < WALK_LIMIT ? walk(text, rules, storeAsset) : scan(text, rules, storeAsset);
}
