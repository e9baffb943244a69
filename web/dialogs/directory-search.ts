// What the directory picker finds for a typed text: a server-side folder
// search for a plain word, else a walk of the path one segment at a time
// over folder listings that are kept for the life of the dialog.
import { fuzzyFilter } from "../kit/fuzzy";
import {
  folderName,
  homeRelative,
  joinPath,
  modeOf,
  normalizePath,
  parentPath,
  rootOf,
  trimPath,
  type TextMode,
} from "./directory-paths";

export const SEARCH_LIMITS = {
  results: 50,
  candidates: 12,
  matchesPerCandidate: 4,
  exactChildren: 30,
  recent: 5,
} as const;

type Answer = { data?: unknown; error?: unknown } | undefined;

/** The calls of the sidecar client that the picker makes. */
export interface DirectoryClient {
  file: { list(params: { directory: string; path: string }): Promise<Answer> };
  find: {
    files(params: { directory: string; query: string; type: "directory"; limit: number }): Promise<Answer>;
  };
  path: { get(): Promise<Answer> };
}

export interface StartPaths {
  home: string;
  directory: string;
}

export interface FolderEntry {
  name: string;
  absolute: string;
}

/** The first line without control characters, trimmed. */
export function cleanText(text: string): string {
  const first = text.split(/\r\n|\r|\n/, 1)[0] ?? "";
  return first.replace(/\p{Cc}/gu, "").trim();
}

function answered(answer: Answer): unknown {
  return answer && answer.error === undefined ? answer.data : undefined;
}

function uniqueBy<T>(items: Iterable<T>, key: (item: T) => string): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const item of items) {
    const k = key(item);
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(item);
  }
  return out;
}

const unique = (paths: Iterable<string>) => uniqueBy(paths, (p) => p);

function foldersOf(data: unknown, folder: string): FolderEntry[] {
  if (!Array.isArray(data)) return [];
  const out: FolderEntry[] = [];
  for (const entry of data as Record<string, unknown>[]) {
    if (!entry || entry.type !== "directory" || typeof entry.name !== "string") continue;
    const absolute =
      typeof entry.absolute === "string" && entry.absolute ? entry.absolute : joinPath(folder, entry.name);
    out.push({ name: entry.name, absolute: trimPath(normalizePath(absolute)) });
  }
  return out;
}

/** Folder names matching a segment as the list filters; an empty segment keeps the listing order. */
function matching(segment: string, entries: readonly FolderEntry[]): FolderEntry[] {
  return segment ? fuzzyFilter(segment, entries, (e) => e.name) : [...entries];
}

/** The folder a normalised typed text starts from and the rest to walk; none without a start folder. */
function resolveTyped(typed: string, paths: StartPaths): { dir: string; rest: string; root?: string } | undefined {
  const home = paths.home ? trimPath(normalizePath(paths.home)) : "";
  const base = home || (paths.directory ? trimPath(normalizePath(paths.directory)) : "");
  if (!base) return undefined;
  const root = rootOf(typed);
  if (typed === "~" || typed.startsWith("~/")) return { dir: home || base, rest: typed.slice(2), root };
  if (root) return { dir: root, rest: typed.slice(root.length), root };
  return { dir: base, rest: typed, root };
}

/** The folder the typed text names exactly, its "." and ".." applied; none without a start folder. */
export function typedTarget(text: string, paths: StartPaths): string | undefined {
  const resolved = resolveTyped(normalizePath(cleanText(text)), paths);
  if (!resolved) return undefined;
  let at = resolved.dir;
  for (const segment of resolved.rest.split("/")) {
    if (segment === "" || segment === ".") continue;
    at = segment === ".." ? parentPath(at) : joinPath(at, segment);
  }
  return at;
}

/** The row of the folder the text names: the same path, else the same path but for case. */
export function exactRow<T extends { absolute: string }>(
  rows: readonly T[],
  target: string | undefined,
): T | undefined {
  if (target === undefined) return undefined;
  const lower = target.toLowerCase();
  return rows.find((row) => row.absolute === target) ?? rows.find((row) => row.absolute.toLowerCase() === lower);
}

export interface DirectorySearch {
  /** The folders a typed text points at; `undefined` when a newer search overtook this one. */
  search(text: string): Promise<string[] | undefined>;
  /** The home folder and the folder relative texts start from, once known. */
  start(): Promise<StartPaths>;
}

export function createDirectorySearch(options: {
  client: DirectoryClient;
  /** What the sync store knows; empty texts when it does not. */
  paths: () => StartPaths;
}): DirectorySearch {
  const { client } = options;
  const listings = new Map<string, Promise<FolderEntry[]>>();
  let lookup: Promise<StartPaths> | undefined;
  let latest = 0;

  // A failed listing counts as an empty folder for this search only: the
  // next keystroke asks again (the server may take the password by then).
  const list = (folder: string): Promise<FolderEntry[]> => {
    const key = trimPath(normalizePath(folder));
    let listing = listings.get(key);
    if (!listing) {
      const made: Promise<FolderEntry[]> = client.file.list({ directory: key, path: "" }).then(
        (answer) => foldersOf(answered(answer), key),
        () => {
          if (listings.get(key) === made) listings.delete(key);
          return [];
        },
      );
      listings.set(key, (listing = made));
    }
    return listing;
  };

  const start = (): Promise<StartPaths> => {
    const known = options.paths();
    if (known.home || known.directory) return Promise.resolve(known);
    lookup ??= client.path.get().then(
      (answer) => {
        const data = answered(answer) as Partial<Record<keyof StartPaths, unknown>> | undefined;
        const text = (v: unknown) => (typeof v === "string" ? v : "");
        return { home: text(data?.home), directory: text(data?.directory) };
      },
      () => ({ home: "", directory: "" }),
    );
    return lookup;
  };

  async function search(text: string): Promise<string[] | undefined> {
    const id = ++latest;
    const overtaken = () => id !== latest;
    const typed = normalizePath(cleanText(text));
    const paths = await start();
    if (overtaken()) return undefined;
    const resolved = resolveTyped(typed, paths);
    if (!resolved) return [];
    const { dir, rest, root } = resolved;

    const pathLike = typed === "" || typed.startsWith("~") || root !== undefined || typed.includes("/");
    if (!pathLike) {
      const answer = await client.find
        .files({ directory: dir, query: typed, type: "directory", limit: SEARCH_LIMITS.results })
        .catch(() => undefined);
      if (overtaken()) return undefined;
      const found = answered(answer);
      if (!Array.isArray(found)) return [];
      const joined = found
        .filter((p): p is string => typeof p === "string" && p !== "")
        .map((p) => (rootOf(normalizePath(p)) ? trimPath(normalizePath(p)) : joinPath(dir, p)));
      return unique(joined).slice(0, SEARCH_LIMITS.results);
    }

    const segments = rest.replace(/^\/+/, "").split("/");
    const last = segments.pop() ?? "";
    let candidates = [dir];
    for (const segment of segments) {
      if (segment === "" || segment === ".") continue;
      if (segment === "..") {
        candidates = unique(candidates.map(parentPath));
        continue;
      }
      const listed = await Promise.all(candidates.map(list));
      if (overtaken()) return undefined;
      const next = unique(
        listed.flatMap((entries) =>
          matching(segment, entries)
            .slice(0, SEARCH_LIMITS.matchesPerCandidate)
            .map((e) => e.absolute),
        ),
      ).slice(0, SEARCH_LIMITS.candidates);
      if (next.length === 0) return [];
      candidates = next;
    }

    const listed = await Promise.all(candidates.map(list));
    if (overtaken()) return undefined;
    const matches = uniqueBy(
      listed.flatMap((entries) => matching(last, entries).slice(0, SEARCH_LIMITS.results)),
      (e) => e.absolute,
    );
    const offered = typed.startsWith("~") ? [dir] : [];
    const paths_ = (entries: FolderEntry[]) => entries.map((e) => e.absolute);
    if (last === "") return unique([...offered, ...paths_(matches)]).slice(0, SEARCH_LIMITS.results);
    const exact = matches.find((e) => e.name.toLowerCase() === last.toLowerCase());
    if (!exact) return unique(paths_(matches)).slice(0, SEARCH_LIMITS.results);
    const children = (await list(exact.absolute)).slice(0, SEARCH_LIMITS.exactChildren);
    if (overtaken()) return undefined;
    return unique([...offered, ...paths_(matches), ...paths_(children)]).slice(0, SEARCH_LIMITS.results);
  }

  return { search, start };
}

export interface DirectoryRow {
  absolute: string;
  search: string;
  group: "recent" | "folders";
}

const withSlash = (path: string) => (path.endsWith("/") ? path : path + "/");

/** A row with the texts the list's fuzzy filter matches; `extra` joins them (a project's name). */
export function directoryRow(
  absolute: string,
  group: DirectoryRow["group"],
  home: string,
  extra?: string,
): DirectoryRow {
  const path = trimPath(normalizePath(absolute));
  const relative = homeRelative(path, home);
  const texts = [path, withSlash(path), relative, relative && withSlash(relative), folderName(path), extra];
  return { absolute: path, group, search: unique(texts.filter((t): t is string => !!t)).join("\n") };
}

/** How a row's path shows: absolute for an absolute text, else home-relative where it can be. */
export function displayPath(absolute: string, home: string, mode: TextMode): string {
  if (mode === "absolute") return absolute;
  return homeRelative(absolute, home) ?? absolute;
}

/** What Tab puts into the search field: the shown form, ready for the next segment. */
export function completionText(absolute: string, home: string, typed: string): string {
  return withSlash(displayPath(absolute, home, modeOf(cleanText(typed))));
}

export interface PickerProject {
  worktree: string;
  name?: string;
  sandboxes?: readonly string[];
}

export interface PickerSession {
  time?: { created?: number; updated?: number; archived?: number };
}

/** Projects by their newest non-archived session over worktree and sandboxes, newest first; ties keep list order. */
export function recentProjects(
  projects: readonly PickerProject[],
  sessionsOf: (directory: string) => readonly PickerSession[],
  limit: number = SEARCH_LIMITS.recent,
): PickerProject[] {
  const scored = projects.map((project, index) => {
    let newest = -Infinity;
    for (const directory of [project.worktree, ...(project.sandboxes ?? [])])
      for (const session of sessionsOf(directory)) {
        if (session.time?.archived) continue;
        const at = session.time?.updated ?? session.time?.created;
        if (typeof at === "number" && at > newest) newest = at;
      }
    return { project, newest, index };
  });
  scored.sort((a, b) => (a.newest === b.newest ? a.index - b.index : b.newest - a.newest));
  return scored.slice(0, limit).map((s) => s.project);
}
