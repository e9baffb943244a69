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

/** Cuts decoded text into whole events; keeps the unfinished rest. */
export class EventSplitter {
  private buffer = "";

  push(chunk: string): string[] {
    this.buffer += chunk;
    // A CR at the very end may be the first half of a CRLF.
    const held = this.buffer.endsWith("\r") ? "\r" : "";
    const text = (held ? this.buffer.slice(0, -1) : this.buffer).replace(/\r\n?/g, "\n");
    const events = text.split("\n\n");
    this.buffer = events.pop()! + held;
    return events;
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
      if (!response.ok) throw new Error(`SSE failed: ${response.status} ${response.statusText}`);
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
