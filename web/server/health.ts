// Whether a server answers healthy on "/global/health": one 3 s limit over at
// most three attempts; only network-looking failures are tried again.
import { createSdkForServer, type AnyFetch, type ServerConnection } from "../sdk/client";
import { usePlatform } from "../shell/platform-context";

export interface HealthRecord {
  healthy: boolean;
  version?: string;
  /** The server answered 401: it is there, but wants (other) credentials. */
  unauthorized?: true;
}

export const HEALTH_TIMEOUT_MS = 3000;
const ATTEMPTS = 3;

function retryable(failure: unknown, signal: AbortSignal): boolean {
  if (signal.aborted || !(failure instanceof Error)) return false;
  if (failure.name === "AbortError" || failure.name === "TimeoutError") return false;
  return (
    failure instanceof TypeError || /network|fetch|econnreset|econnrefused|enotfound|timedout/i.test(failure.message)
  );
}

function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener("abort", done, { once: true });
  });
}

export async function checkServerHealth(http: ServerConnection, fetch: AnyFetch): Promise<HealthRecord> {
  const controller = new AbortController();
  const timer = setTimeout(
    () => controller.abort(new DOMException("Health check timed out", "TimeoutError")),
    HEALTH_TIMEOUT_MS,
  );
  const signal = controller.signal;
  try {
    for (let n = 0; ; n++) {
      let failure: unknown;
      try {
        const result = await createSdkForServer({ server: http, fetch, signal }).global.health();
        if (result.error === undefined) {
          const version = result.data?.version;
          return { healthy: result.data?.healthy === true, ...(typeof version === "string" ? { version } : {}) };
        }
        if (result.response?.status === 401) return { healthy: false, unauthorized: true };
        failure = result.error;
      } catch (error) {
        failure = error;
      }
      if (n >= ATTEMPTS - 1 || !retryable(failure, signal)) return { healthy: false };
      await pause(100 * (n + 1), signal);
      if (signal.aborted) return { healthy: false };
    }
  } finally {
    clearTimeout(timer);
  }
}

export function useCheckServerHealth(): (http: ServerConnection) => Promise<HealthRecord> {
  const platform = usePlatform();
  const fetch: AnyFetch = platform.fetch ?? ((input, init) => globalThis.fetch(input, init));
  return (http) => checkServerHealth(http, fetch);
}
