// Bounding a directory's session list: the newest `limit` roots, up to 50
// more recent ones, and the children worth keeping.
import { newestIdFirst } from "./order";
import type { Keyed, SessionInfo } from "./types";

export const RECENT_WINDOW_MS = 4 * 60 * 60 * 1000;
export const RECENT_ROOTS = 50;

export function recency(session: SessionInfo): number {
  return session.time?.updated ?? session.time?.created ?? 0;
}

function byRecency(a: SessionInfo, b: SessionInfo): number {
  const d = recency(b) - recency(a);
  return d !== 0 ? d : newestIdFirst(a.id, b.id);
}

const byIdAscending = (a: SessionInfo, b: SessionInfo) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

export function trimSessions(
  list: readonly SessionInfo[],
  limit: number,
  permission: Record<string, readonly Keyed[] | undefined> = {},
  now = Date.now(),
): SessionInfo[] {
  const cutoff = now - RECENT_WINDOW_MS;
  const live = list.filter((s) => s && s.id && !s.time?.archived).sort(byIdAscending);
  const roots = live.filter((s) => !s.parentID).sort(byRecency);
  const kept = new Set<string>();
  for (const root of roots.slice(0, Math.max(0, limit))) kept.add(root.id);
  let recent = 0;
  for (const root of roots.slice(Math.max(0, limit))) {
    if (recent >= RECENT_ROOTS) break;
    if (recency(root) <= cutoff || kept.has(root.id)) continue;
    kept.add(root.id);
    recent++;
  }
  const out: SessionInfo[] = [];
  const seen = new Set<string>();
  for (const s of live) {
    if (seen.has(s.id)) continue;
    const keep = s.parentID
      ? kept.has(s.parentID) || (permission[s.id]?.length ?? 0) > 0 || recency(s) > cutoff
      : kept.has(s.id);
    if (!keep) continue;
    seen.add(s.id);
    out.push(s);
  }
  return out;
}
