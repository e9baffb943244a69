// The connection loop of the global event stream: one connection at a time,
// replaced when it ends or falls silent, its events queued and delivered in
// frames of at most 16 ms.
import type { GlobalEvent } from "../sdk/client";
import { sleep as wait, type StreamOptions } from "../sdk/sse";
import { EventQueue, type EventPayload } from "./event-queue";

export const FRAME_MS = 16;
export const YIELD_MS = 8;
export const RECONNECT_MS = 250;
// A stream that ends (or fails) this soon after opening, without an event,
// backs off: 250 ms doubling up to 30 s, logged at most once a minute.
export const SHORT_STREAM_MS = 1000;
export const MAX_BACKOFF_MS = 30000;
const BACKOFF_LOG_MS = 60000;
export const SILENCE_MS = 15000;

export interface EventStreamOptions {
  /** Opens one connection (the client's `global.event`). */
  subscribe(options: StreamOptions & { signal: AbortSignal }): Promise<{ stream: AsyncIterable<unknown> }>;
  /** Receives each due event; runs inside `batch` once per frame. */
  deliver(directory: string, payload: EventPayload): void;
  batch<T>(fn: () => T): T;
  /** What a logged failure names. */
  url: string;
  fetch: "platform" | "webview";
  log?: (message: string, details: Record<string, unknown>) => void;
}

export interface EventStream {
  /** Delivers what is waiting now. */
  flush(): void;
  /** Ends the loop for good, delivering what is waiting first. */
  dispose(): void;
  /** Settles when the loop has ended. */
  readonly done: Promise<void>;
}

const now = () => performance.now();

function isEvent(value: unknown): value is GlobalEvent {
  if (typeof value !== "object" || value === null) return false;
  const payload = (value as { payload?: unknown }).payload;
  return typeof payload === "object" && payload !== null && typeof (payload as { type?: unknown }).type === "string";
}

export function startEventStream(options: EventStreamOptions): EventStream {
  const log = options.log ?? ((message, details) => console.error(message, details));
  const life = new AbortController();
  const queue = new EventQueue();
  let timer: ReturnType<typeof setTimeout> | undefined;
  let lastFlush = -Infinity;
  let connection: AbortController | undefined;
  let lastActivity = now();
  let silence: ReturnType<typeof setTimeout> | undefined;
  // Failures already logged since the last event.
  let loggedError = false;
  let loggedFailure = false;

  const flush = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    if (!queue.size) return;
    lastFlush = now();
    options.batch(() => queue.drain(options.deliver));
  };
  const schedule = () => {
    if (timer !== undefined) return;
    timer = setTimeout(flush, Math.max(0, FRAME_MS - (now() - lastFlush)));
  };
  const armSilence = (current: AbortController) => {
    if (silence !== undefined) clearTimeout(silence);
    silence = setTimeout(() => current.abort(), SILENCE_MS);
  };
  const details = (error: unknown) => ({ url: options.url, fetch: options.fetch, error });

  const onVisible = () => {
    if (document.visibilityState !== "visible") return;
    if (now() - lastActivity >= SILENCE_MS) connection?.abort();
  };
  document.addEventListener("visibilitychange", onVisible);

  let delivered = false;
  const read = async (current: AbortController) => {
    const onSseError = (error: unknown) => {
      if (current.signal.aborted || loggedError) return;
      loggedError = true;
      log("[global-sdk] event stream error", details(error));
    };
    const { stream } = await options.subscribe({ signal: current.signal, onSseError });
    // Armed before the first byte, so a server that answers nothing is replaced too.
    armSilence(current);
    let lastYield = now();
    for await (const item of stream) {
      if (!isEvent(item)) continue;
      lastActivity = now();
      delivered = true;
      loggedError = loggedFailure = false;
      armSilence(current);
      const appended = queue.push(item.directory || "global", item.payload);
      schedule();
      if (appended && now() - lastYield >= YIELD_MS) {
        // One macrotask turn, so that rendering and input keep up with a burst.
        await wait(0);
        lastYield = now();
      }
    }
  };

  const run = async () => {
    let backoff = RECONNECT_MS;
    let loggedBackoff = -Infinity;
    while (!life.signal.aborted) {
      const opened = now();
      delivered = false;
      const current = new AbortController();
      connection = current;
      const end = () => current.abort();
      life.signal.addEventListener("abort", end, { once: true });
      lastActivity = now();
      try {
        await read(current);
      } catch (error) {
        if (!current.signal.aborted && !loggedFailure) {
          loggedFailure = true;
          log("[global-sdk] event stream failed", details(error));
        }
      } finally {
        if (silence !== undefined) clearTimeout(silence);
        silence = undefined;
        life.signal.removeEventListener("abort", end);
        // A stream that ended by itself still holds its connection until aborted.
        current.abort();
      }
      if (life.signal.aborted) break;
      let pause = RECONNECT_MS;
      if (delivered || now() - opened >= SHORT_STREAM_MS) backoff = RECONNECT_MS;
      else {
        pause = backoff;
        backoff = Math.min(backoff * 2, MAX_BACKOFF_MS);
        if (pause > RECONNECT_MS && now() - loggedBackoff >= BACKOFF_LOG_MS) {
          loggedBackoff = now();
          log("[global-sdk] event stream ended at once; reconnecting later", { ...details(undefined), wait: pause });
        }
      }
      await wait(pause, life.signal);
    }
    flush();
  };

  const done = run();
  return {
    flush,
    dispose() {
      if (life.signal.aborted) return;
      document.removeEventListener("visibilitychange", onVisible);
      life.abort();
      flush();
    },
    done,
  };
}
