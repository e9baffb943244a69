// What the sidebar lists of a project's sessions: the root ones that are not
// archived, newest first, each with whether the agent is working on it.
import type { Rec, SessionInfo } from "../sync/types";

export interface ListedSession {
  id: string;
  title: string;
  busy: boolean;
}

const newest = (s: SessionInfo) => s.time?.updated ?? s.time?.created ?? 0;

/** A status the sidecar reports while it works on a session. */
export const isBusy = (status: Rec | undefined): boolean => status?.type === "busy" || status?.type === "retry";

export function listSessions(
  sessions: readonly SessionInfo[],
  status: Readonly<Record<string, Rec | undefined>>,
): ListedSession[] {
  return sessions
    .filter((s) => s?.id && !s.parentID && s.time?.archived === undefined)
    .slice()
    .sort((a, b) => newest(b) - newest(a) || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0))
    .map((s) => ({ id: s.id, title: s.title ?? "", busy: isBusy(status[s.id]) }));
}
