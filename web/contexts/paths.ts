// Paths of file tabs: turning what a tool, a link or a Git listing says about
// a file into the project-relative path, and that path into a tab id.
import { base64Decode } from "../shell/base64";

/** The directory of a route segment, or nothing when it is not one. */
export function decode64(segment: string | undefined): string | undefined {
  if (!segment) return undefined;
  try {
    return base64Decode(segment);
  } catch {
    return undefined;
  }
}

const ESCAPES: Record<string, number> = { a: 7, b: 8, t: 9, n: 10, v: 11, f: 12, r: 13, '"': 34, "\\": 92 };

// Git quotes a path with unusual bytes: C escapes, octal bytes, read as UTF-8.
function unquoteGit(text: string): string {
  if (text.length < 2 || !text.startsWith('"') || !text.endsWith('"')) return text;
  const bytes: number[] = [];
  const inner = text.slice(1, -1);
  for (let i = 0; i < inner.length; i++) {
    const c = inner.charAt(i);
    if (c !== "\\") {
      bytes.push(...new TextEncoder().encode(c));
      continue;
    }
    const octal = /^[0-7]{3}/.exec(inner.slice(i + 1));
    if (octal) {
      bytes.push(parseInt(octal[0], 8) & 0xff);
      i += 3;
    } else {
      const escaped = ESCAPES[inner.charAt(i + 1)];
      if (escaped === undefined) bytes.push(92);
      else {
        bytes.push(escaped);
        i++;
      }
    }
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

function percentDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** Encodes a path for a tab id: "/" separators, each segment percent-encoded. */
export function encodeFilePath(path: string): string {
  let slashed = path.replace(/\\/g, "/");
  if (/^[A-Za-z]:/.test(slashed)) slashed = "/" + slashed;
  return slashed
    .split("/")
    .map((segment, i) => (i === 1 && /^[A-Za-z]:$/.test(segment) ? segment : encodeURIComponent(segment)))
    .join("/");
}

export interface PathHelpers {
  normalize: (path: string) => string;
  tab: (path: string) => string;
  pathFromTab: (tab: string) => string | undefined;
  normalizeDir: (directory: string) => string;
}

export function createPathHelpers(directory: () => string): PathHelpers {
  const normalizeDir = (dir: string) => dir.replace(/\/+$/, "");

  const normalize = (input: string) => {
    let path = input.startsWith("file://") ? input.slice(7) : input;
    path = path.split(/[?#]/, 1)[0] ?? "";
    path = unquoteGit(percentDecode(path));
    const dir = directory();
    if (dir) {
      const loose = /^[A-Za-z]:/.test(dir) || dir.startsWith("\\\\");
      const fold = (text: string) => {
        const slashed = text.replace(/\\/g, "/");
        return loose ? slashed.toLowerCase() : slashed;
      };
      const base = fold(normalizeDir(dir.replace(/\\/g, "/")));
      const head = fold(path.slice(0, base.length));
      const next = path[base.length];
      if (base && head === base && (next === undefined || next === "/" || next === "\\"))
        path = path.slice(base.length);
    }
    if (path.startsWith("./") || path.startsWith(".\\")) path = path.slice(2);
    if (path.startsWith("/") || path.startsWith("\\")) path = path.slice(1);
    return path;
  };

  return {
    normalize,
    tab: (path) => "file://" + encodeFilePath(normalize(path)),
    pathFromTab: (tab) => (tab.startsWith("file://") ? normalize(tab) : undefined),
    normalizeDir,
  };
}

/** Path helpers for the directory of a session key's route segment. */
export function sessionPath(key: string): PathHelpers | undefined {
  const directory = decode64(key.split("/")[0]);
  return directory === undefined ? undefined : createPathHelpers(() => directory);
}
