// The page-wide registry of session prefetches: the first pages that the
// sidebar fetches ahead, which a later sync adopts instead of fetching again.
export const PREFETCH_FRESH_MS = 15_000;
export const PREFETCH_RECORDS = 120;

export interface PrefetchInfo {
  limit: number;
  cursor?: string;
  complete: boolean;
  at: number;
}

const records = new Map<string, PrefetchInfo>();
const inflight = new Map<string, Promise<unknown>>();
const controllers = new Map<string, AbortController>();
// A key's version exists while it has a record or a running task. Versions come
// from one sequence, so a key forgotten and used again never gets an old number.
const versions = new Map<string, number>();
let versionSeq = 0;

export const cacheKey = (directory: string, sessionID: string): string => `${directory}\n${sessionID}`;

const versionOf = (key: string) => {
  let version = versions.get(key);
  if (version === undefined) versions.set(key, (version = ++versionSeq));
  return version;
};

function forgetVersionIfIdle(key: string): void {
  if (!records.has(key) && !inflight.has(key)) versions.delete(key);
}

export function runSessionPrefetch<T>(
  directory: string,
  sessionID: string,
  task: (version: number, signal: AbortSignal) => Promise<T>,
): Promise<T> {
  const key = cacheKey(directory, sessionID);
  const running = inflight.get(key);
  if (running) return running as Promise<T>;
  const controller = new AbortController();
  const version = versionOf(key);
  let self: Promise<T> | undefined;
  const promise: Promise<T> = (async () => {
    // Lets `promise` exist before the task can end.
    await null;
    try {
      return await task(version, controller.signal);
    } finally {
      if (inflight.get(key) === self) {
        inflight.delete(key);
        controllers.delete(key);
      }
      forgetVersionIfIdle(key);
    }
  })();
  self = promise;
  inflight.set(key, promise);
  controllers.set(key, controller);
  return promise;
}

export function setSessionPrefetch(
  directory: string,
  sessionID: string,
  info: { limit: number; cursor?: string; complete: boolean; at?: number },
): void {
  const key = cacheKey(directory, sessionID);
  records.set(key, { limit: info.limit, cursor: info.cursor, complete: info.complete, at: info.at ?? Date.now() });
  if (records.size <= PREFETCH_RECORDS) return;
  const oldest = [...records].filter(([k]) => k !== key).sort((a, b) => a[1].at - b[1].at);
  for (const [k] of oldest) {
    if (records.size <= PREFETCH_RECORDS) break;
    clearKey(k);
  }
}

export function getSessionPrefetch(directory: string, sessionID: string): PrefetchInfo | undefined {
  return records.get(cacheKey(directory, sessionID));
}

export function getSessionPrefetchPromise(directory: string, sessionID: string): Promise<unknown> | undefined {
  return inflight.get(cacheKey(directory, sessionID));
}

export function isSessionPrefetchCurrent(directory: string, sessionID: string, version: number): boolean {
  return versions.get(cacheKey(directory, sessionID)) === version;
}

/** Aborts the key's task and forgets its record and version: a task that was running is no longer current. */
function clearKey(key: string): void {
  controllers.get(key)?.abort();
  controllers.delete(key);
  inflight.delete(key);
  records.delete(key);
  versions.delete(key);
}

export function clearSessionPrefetch(directory: string, sessionIDs: Iterable<string>): void {
  for (const id of sessionIDs) clearKey(cacheKey(directory, id));
}

export function clearSessionPrefetchDirectory(directory: string): void {
  const prefix = `${directory}\n`;
  const keys = new Set([...records.keys(), ...inflight.keys(), ...versions.keys()]);
  for (const key of keys) if (key.startsWith(prefix)) clearKey(key);
}

export function clearSessionPrefetchInflight(): void {
  for (const key of [...inflight.keys()]) {
    controllers.get(key)?.abort();
    controllers.delete(key);
    inflight.delete(key);
    // The record stays, with a new version: the aborted task is no longer current.
    if (records.has(key)) versions.set(key, ++versionSeq);
    else versions.delete(key);
  }
}

/** Whether the sidebar can skip prefetching a session. */
export function shouldSkipSessionPrefetch(
  message: boolean,
  info: PrefetchInfo | undefined,
  chunk: number,
  now = Date.now(),
): boolean {
  const fresh = info !== undefined && now - info.at < PREFETCH_FRESH_MS;
  if (message) {
    if (!info || info.complete || info.limit > chunk) return true;
    return fresh;
  }
  return fresh;
}

/** Counts for the debug bar. */
export function prefetchCounts(): { records: number; inflight: number; versions: number } {
  return { records: records.size, inflight: inflight.size, versions: versions.size };
}

/** Forgets everything; for tests. */
export function resetSessionPrefetch(): void {
  for (const c of controllers.values()) c.abort();
  records.clear();
  inflight.clear();
  controllers.clear();
  versions.clear();
}
