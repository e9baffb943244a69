// Server-sent events over fetch. Hand-written because the sidecar's framing
// strips every blank after "data:", which ready-made parsers do not.
export interface ServerSentEvent {
  data: unknown;
  event?: string;
  id?: string;
  retry?: number;
}

export interface StreamOptions {
  signal?: AbortSignal;
  /** Told each failed connection attempt. */
  onSseError?: (error: unknown) => void;
  sseMaxRetryAttempts?: number;
  sseDefaultRetryDelay?: number;
  sseMaxRetryDelay?: number;
}

const DEFAULT_RETRY_MS = 3000;
const MAX_RETRY_MS = 30000;

/** Parses one event's text (LF line ends, no blank line inside). */
export function parseEvent(text: string): ServerSentEvent & { hasData: boolean } {
  const data: string[] = [];
  const event: ServerSentEvent & { hasData: boolean } = { data: undefined, hasData: false };
  for (const line of text.split("\n")) {
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    const value = colon < 0 ? "" : line.slice(colon + 1);
    if (field === "data") data.push(value.replace(/^[ \t]+/, ""));
    else if (field === "event") event.event = value.trim();
    else if (field === "id") event.id = value.trim();
    else if (field === "retry" && /^\s*\d+\s*$/.test(value)) event.retry = Number(value);
  }
  if (data.length) {
    event.hasData = true;
    const joined = data.join("\n");
    try {
      event.data = JSON.parse(joined);
    } catch {
      event.data = joined;
    }
  }
  return event;
}

// One event's text may not grow past this; the stream is then restarted.
export const MAX_EVENT_CHARS = 16 * 1024 * 1024;
export const EVENT_TOO_LARGE = "SSE event over 16 MiB";

/** Cuts decoded text into whole events; keeps the unfinished rest. */
export class EventSplitter {
  // The unfinished event's text in pieces, joined once it ends, so that an
  // event arriving in many reads is not copied and scanned again at each.
  private pending: string[] = [];
  private pendingLength = 0;
  private pendingEndsInLf = false;
  // A CR at the very end may be the first half of a CRLF.
  private heldCr = false;

  push(chunk: string): string[] {
    let text = this.heldCr ? "\r" + chunk : chunk;
    this.heldCr = text.endsWith("\r");
    if (this.heldCr) text = text.slice(0, -1);
    text = text.replace(/\r\n?/g, "\n");
    const events: string[] = [];
    let start = 0;
    if (this.pending.length) {
      // The blank line that ends the unfinished event may straddle the cut.
      const straddles = this.pendingEndsInLf && text.startsWith("\n");
      const end = straddles ? 0 : text.indexOf("\n\n");
      if (end < 0) {
        this.keep(text);
        return events;
      }
      const head = this.pending.join("");
      events.push(straddles ? head.slice(0, -1) : head + text.slice(0, end));
      this.pending = [];
      this.pendingLength = 0;
      start = straddles ? 1 : end + 2;
    }
    for (let end = text.indexOf("\n\n", start); end >= 0; end = text.indexOf("\n\n", start)) {
      events.push(text.slice(start, end));
      start = end + 2;
    }
    this.keep(start ? text.slice(start) : text);
    return events;
  }

  private keep(text: string): void {
    if (!text) return;
    this.pendingLength += text.length;
    if (this.pendingLength > MAX_EVENT_CHARS) {
      this.pending = [];
      this.pendingLength = 0;
      console.warn("[sse] an event over 16 MiB was dropped");
      throw new Error(EVENT_TOO_LARGE);
    }
    this.pending.push(text);
    this.pendingEndsInLf = text.endsWith("\n");
  }
}

/** Waits `ms`, or less when `signal` aborts first. */
export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal?.addEventListener("abort", done, { once: true });
  });
}

/** Reads the stream, reconnecting failed attempts with doubling waits. */
export async function* readEventStream(
  build: () => Request,
  fetch: (request: Request) => Promise<Response>,
  options: StreamOptions = {},
): AsyncGenerator<unknown, void, undefined> {
  const signal = options.signal;
  let lastId: string | undefined;
  let delay = options.sseDefaultRetryDelay ?? DEFAULT_RETRY_MS;
  let attempt = 0;
  while (!signal?.aborted) {
    attempt++;
    let reader: ReadableStreamDefaultReader<string> | undefined;
    const cancel = () => void reader?.cancel().catch(() => {});
    try {
      const base = build();
      const headers = new Headers(base.headers);
      if (lastId !== undefined) headers.set("Last-Event-ID", lastId);
      const response = await fetch(new Request(base, { headers, signal }));
      if (!response.ok) {
        // Unread, the body would hold its connection on the host until it idles out.
        void response.body?.cancel().catch(() => {});
        throw new Error(`SSE failed: ${response.status} ${response.statusText}`);
      }
      if (!response.body) throw new Error("No body in SSE response");
      reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      signal?.addEventListener("abort", cancel, { once: true });
      const splitter = new EventSplitter();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        for (const text of splitter.push(value)) {
          const { hasData, ...event } = parseEvent(text);
          if (event.id !== undefined) lastId = event.id;
          if (event.retry !== undefined) delay = event.retry;
          if (!hasData) continue;
          yield event.data;
        }
      }
    } catch (error) {
      if (signal?.aborted) return;
      options.onSseError?.(error);
      if (options.sseMaxRetryAttempts !== undefined && attempt >= options.sseMaxRetryAttempts) return;
      await sleep(Math.min(delay * 2 ** (attempt - 1), options.sseMaxRetryDelay ?? MAX_RETRY_MS), signal);
    } finally {
      signal?.removeEventListener("abort", cancel);
      // Also frees the connection when the consumer stops reading early.
      cancel();
    }
  }
}
