// Reading the published release-notes document and choosing the highlights
// of an update. The document is outside input: only plain texts are taken,
// and media only from https: addresses.
import { isRecord } from "../shell/guards";

// Published beside the update feed on our own site.
export const RELEASE_NOTES_URL = "https://updates.halvi.dev/desktop/release-notes.json";
export const MAX_HIGHLIGHTS = 5;

export interface Highlight {
  title: string;
  description: string;
  media?: { type: "image" | "video"; src: string; alt: string };
}

type Loose = Record<string, unknown>;

function text(value: unknown): string | undefined {
  const raw = typeof value === "number" ? String(value) : value;
  if (typeof raw !== "string") return undefined;
  return raw.trim() || undefined;
}

function httpsAddress(src: string): boolean {
  try {
    return new URL(src).protocol === "https:";
  } catch {
    return false;
  }
}

function highlight(raw: unknown): Highlight | undefined {
  if (!isRecord(raw)) return undefined;
  const title = text(raw.title);
  const description = text(raw.description) ?? text(raw.shortDescription);
  if (!title || !description) return undefined;
  const out: Highlight = { title, description };
  if (isRecord(raw.media)) {
    const type = text(raw.media.type)?.toLowerCase();
    const src = text(raw.media.src) ?? text(raw.media.url);
    if ((type === "image" || type === "video") && src && httpsAddress(src)) out.media = { type, src, alt: title };
  }
  return out;
}

interface Release {
  tag?: string;
  highlights: Highlight[];
}

export function normalizeVersion(version: string | undefined): string | undefined {
  const trimmed = version?.trim();
  return trimmed ? trimmed.replace(/^[vV]/, "") : undefined;
}

function releases(doc: unknown): Release[] {
  const list = Array.isArray(doc) ? doc : isRecord(doc) && Array.isArray(doc.releases) ? doc.releases : [];
  return list.filter(isRecord).map((release) => {
    const groups = Array.isArray(release.highlights) ? release.highlights.filter(isRecord) : [];
    const highlights = groups
      .filter((group) => typeof group.source === "string" && group.source.toLowerCase().includes("desktop"))
      .flatMap((group) => (Array.isArray(group.items) ? group.items : [group]))
      .map(highlight)
      .filter((h): h is Highlight => h !== undefined);
    return { tag: normalizeVersion(text(release.tag) ?? text(release.tag_name) ?? text(release.name)), highlights };
  });
}

/** The highlights of the releases from `current` back to, not including, `previous`. */
export function selectHighlights(doc: unknown, previous: string | undefined, current: string | undefined): Highlight[] {
  const list = releases(doc);
  const to = normalizeVersion(current);
  const from = normalizeVersion(previous);
  const start = Math.max(0, to === undefined ? 0 : list.findIndex((r) => r.tag === to));
  let end = from === undefined ? -1 : list.findIndex((r, i) => i >= start && r.tag === from);
  if (end < 0) end = list.length;
  const seen = new Set<string>();
  const out: Highlight[] = [];
  for (const h of list.slice(start, end).flatMap((r) => r.highlights)) {
    const id = JSON.stringify([h.title, h.description, h.media?.type, h.media?.src]);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(h);
    if (out.length === MAX_HIGHLIGHTS) break;
  }
  return out;
}

/** Whether `a` is a later version than `b`; unknown when either is not dotted numbers. */
export function isNewerVersion(a: string, b: string): boolean {
  const parse = (v: string) => normalizeVersion(v)?.split(/[.-]/, 3).map(Number) ?? [];
  const [x, y] = [parse(a), parse(b)];
  if (x.length < 1 || y.length < 1 || [...x, ...y].some((n) => !Number.isInteger(n))) return false;
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d > 0;
  }
  return false;
}
