// The one fake sidecar for unit tests: a fetch function that finds the
// operation of each request by the operation table and answers from
// per-operation handlers. Unhandled operations answer 404 NotFoundError,
// as the stand-in does.
import { createOstrapodClient, type OstrapodClient } from "../client";
import { OPERATIONS, pathFields, type OperationName } from "../operations";

export interface FakeCall {
  operation: OperationName;
  request: Request;
  path: Record<string, string>;
  query: URLSearchParams;
  body: unknown;
  headers: Headers;
}

export type FakeAnswer = unknown;
export type FakeHandler = (call: FakeCall) => FakeAnswer | Promise<FakeAnswer>;

const MATCHERS = (Object.keys(OPERATIONS) as OperationName[]).map((name) => {
  const row = OPERATIONS[name];
  const pattern = row.path.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\\?\{(\w+)\\?\}/g, "([^/]+)");
  return { name, method: row.method as string, regex: new RegExp(`^${pattern}$`), fields: pathFields(row.path) };
});

/** The operation that a method and raw path reach, if any. */
export function operationOf(
  method: string,
  path: string,
): { name: OperationName; path: Record<string, string> } | undefined {
  for (const m of MATCHERS) {
    if (m.method !== method) continue;
    const match = m.regex.exec(path);
    if (!match) continue;
    return { name: m.name, path: Object.fromEntries(m.fields.map((f, i) => [f, decodeURIComponent(match[i + 1]!)])) };
  }
  return undefined;
}

/** A JSON answer with a status and headers (a handler's plain value answers 200). */
export function reply(body: unknown, status = 200, headers: Record<string, string> = {}): Response {
  if (status === 204) return new Response(null, { status, headers });
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json", ...headers } });
}

const json = reply;

function toResponse(answer: FakeAnswer): Response {
  return answer instanceof Response ? answer : json(answer);
}

/** An event-stream answer that sends `events` and then stays open until aborted. */
export function eventStream(events: unknown[], signal?: AbortSignal): Response {
  const encoder = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const e of events) controller.enqueue(encoder.encode(`data: ${JSON.stringify(e)}\n\n`));
      signal?.addEventListener("abort", () => controller.error(new DOMException("aborted", "AbortError")));
    },
  });
  return new Response(body, { headers: { "Content-Type": "text/event-stream" } });
}

export class FakeSidecar {
  readonly calls: FakeCall[] = [];
  private handlers = new Map<OperationName, FakeHandler>();

  /** Answers `operation` with a handler or a fixed JSON value. */
  // The handler overload comes first so that a handler's call is typed.
  on(operation: OperationName, handler: FakeHandler): this;
  on(operation: OperationName, answer: FakeAnswer): this;
  on(operation: OperationName, answer: FakeHandler | FakeAnswer): this {
    this.handlers.set(operation, typeof answer === "function" ? (answer as FakeHandler) : () => answer);
    return this;
  }

  /** Makes `operation` fail as the network would. */
  fail(operation: OperationName, message = "Failed to fetch"): this {
    return this.on(operation, () => {
      throw new TypeError(message);
    });
  }

  callsOf(operation: OperationName): FakeCall[] {
    return this.calls.filter((c) => c.operation === operation);
  }

  readonly fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const request = input instanceof Request && !init ? input : new Request(input, init);
    if (request.signal?.aborted) throw new DOMException("The operation was aborted.", "AbortError");
    const url = new URL(request.url);
    const found = operationOf(request.method, url.pathname);
    if (!found) return json({ name: "NotFoundError", data: { message: `${request.method} ${url.pathname}` } }, 404);
    const text = request.method === "GET" ? "" : await request.clone().text();
    const call: FakeCall = {
      operation: found.name,
      request,
      path: found.path,
      query: url.searchParams,
      body: text ? JSON.parse(text) : undefined,
      headers: request.headers,
    };
    this.calls.push(call);
    const handler = this.handlers.get(found.name);
    if (!handler) return json({ name: "NotFoundError", data: { message: found.name } }, 404);
    return toResponse(await handler(call));
  };

  /** A client over this fake. */
  client(options: Parameters<typeof createOstrapodClient>[0] = {}): OstrapodClient {
    return createOstrapodClient({ baseUrl: "http://sidecar.test", fetch: this.fetch, ...options });
  }
}

export interface FakeConnection {
  readonly request: Request;
  /** Writes each event as one `data:` frame. */
  send(...events: unknown[]): void;
  /** Writes raw text, for framing cases. */
  write(text: string): void;
  /** Ends the body, as a server that closes the stream. */
  end(): void;
  /** Breaks the body, as a dropped connection. */
  fail(error?: unknown): void;
  readonly closed: boolean;
}

/**
 * The sidecar's event stream as tests drive it: every connection the client
 * opens is kept, open until the client aborts it or the test ends it.
 * Use it as the handler of "global.event".
 */
export class FakeEventSource {
  readonly connections: FakeConnection[] = [];

  /** The connections still open. */
  get open(): FakeConnection[] {
    return this.connections.filter((c) => !c.closed);
  }

  /** Sends to every open connection. */
  send(...events: unknown[]): void {
    for (const c of this.open) c.send(...events);
  }

  readonly handler: FakeHandler = (call) => {
    const encoder = new TextEncoder();
    let controller!: ReadableStreamDefaultController<Uint8Array>;
    let closed = false;
    const close = (how: () => void) => {
      if (closed) return;
      closed = true;
      how();
    };
    const body = new ReadableStream<Uint8Array>({
      start: (c) => void (controller = c),
      cancel: () => void (closed = true),
    });
    const signal = call.request.signal;
    const connection: FakeConnection = {
      request: call.request,
      send: (...events) => {
        for (const e of events) connection.write(`data: ${JSON.stringify(e)}\n\n`);
      },
      write: (text) => {
        if (!closed) controller.enqueue(encoder.encode(text));
      },
      end: () => close(() => controller.close()),
      fail: (error = new TypeError("network connection was lost")) => close(() => controller.error(error)),
      get closed() {
        return closed;
      },
    };
    signal?.addEventListener("abort", () => connection.fail(new DOMException("aborted", "AbortError")), {
      once: true,
    });
    this.connections.push(connection);
    return new Response(body, { headers: { "Content-Type": "text/event-stream" } });
  };
}
