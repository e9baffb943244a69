// Path forms of the directory picker. The server may be remote and run on
// Windows, so every form accepts "\" and drive roots, whatever this host is.

const DRIVE = /^[A-Za-z]:(\/|$)/;

/** "\" becomes "/", runs of "/" collapse (a leading "//" network prefix stays), and a bare drive gains its "/". */
export function normalizePath(path: string): string {
  const slashed = path.replace(/\\/g, "/");
  const network = slashed.startsWith("//") && !slashed.startsWith("///");
  const collapsed = slashed.replace(/\/{2,}/g, "/");
  const joined = network ? "/" + collapsed : collapsed;
  return /^[A-Za-z]:$/.test(joined) ? joined + "/" : joined;
}

/** The root of a normalised path: "//", "/", a drive root such as "C:/", or none. */
export function rootOf(path: string): string | undefined {
  if (path.startsWith("//")) return "//";
  if (path.startsWith("/")) return "/";
  const drive = DRIVE.exec(path);
  return drive ? path.slice(0, 2) + "/" : undefined;
}

export function isRoot(path: string): boolean {
  return path !== "" && rootOf(path) === path;
}

/** Without trailing "/", unless the path is a root. */
export function trimPath(path: string): string {
  if (isRoot(path)) return path;
  const trimmed = path.replace(/\/+$/, "");
  return trimmed === "" && path !== "" ? "/" : trimmed;
}

/** The folder above; a root is its own parent. */
export function parentPath(path: string): string {
  const trimmed = trimPath(normalizePath(path));
  const root = rootOf(trimmed);
  if (root === trimmed) return trimmed;
  const last = trimmed.lastIndexOf("/");
  if (last < 0) return trimmed;
  const before = trimmed.slice(0, last);
  if (root && before.length < root.length) return root;
  return before === "" ? "/" : before;
}

export type TextMode = "tilde" | "absolute" | "relative";

export function modeOf(text: string): TextMode {
  if (text.startsWith("~")) return "tilde";
  return rootOf(normalizePath(text)) ? "absolute" : "relative";
}

/** `name` below the folder `dir`, normalised. */
export function joinPath(dir: string, name: string): string {
  const base = trimPath(normalizePath(dir));
  return trimPath(normalizePath(base.endsWith("/") ? base + name : `${base}/${name}`));
}

/** "~" for the home folder itself, "~/…" below it (compared without regard to case), else none. */
export function homeRelative(path: string, home: string): string | undefined {
  if (!home) return undefined;
  const target = trimPath(normalizePath(path));
  const base = trimPath(normalizePath(home));
  const a = target.toLowerCase();
  const b = base.toLowerCase();
  if (a === b) return "~";
  const prefix = b.endsWith("/") ? b : b + "/";
  if (!a.startsWith(prefix)) return undefined;
  return "~/" + target.slice(prefix.length);
}

export function folderName(path: string): string {
  const trimmed = trimPath(normalizePath(path));
  if (isRoot(trimmed)) return trimmed;
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}
