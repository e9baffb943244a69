// The standard fetch interface over the host's native HTTP plugin. The body
// is pulled chunk by chunk, so endless streams (the event stream) work, and
// an AbortSignal cancels the request or the body on the host. A body the page
// drops unread is released by the host after lying idle; collection frees
// nothing, because the webview collects the stream object a pipe is still
// reading from (the event stream lost its connection at each collection).
// Each chunk is read as the binary answer of a GET to the URL the head names
// (the host's loopback body carrier), so its bytes reach the page as they
// are, never as text.
import { pluginCommands } from "../bindings";
import { bytesToBase64 } from "../base64";

interface ResponseMeta {
  status: number;
  statusText: string;
  url: string;
  redirected: boolean;
  /** Byte strings (one code unit per byte), as the Headers class holds them. */
  headers: [string, string][];
  rid: number;
  /** Where the body's chunks are read, one GET each. */
  body: string;
}

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

// Host errors are plain texts; fetch reports network failures as TypeError.
function networkError(err: unknown): unknown {
  if (typeof err === "string") return new TypeError(err);
  return err;
}

function abortReason(signal: AbortSignal | undefined): unknown {
  return signal?.reason ?? new DOMException("The operation was aborted.", "AbortError");
}

const http = pluginCommands.http;

function call<T>(request: Promise<unknown>): Promise<T> {
  return (request as Promise<T>).catch((err) => {
    throw networkError(err);
  });
}

// The next chunk of a body: its bytes, or null at its end. The host answers
// 204 at the end and an {"err"} text for a failure.
async function readChunk(url: string): Promise<Uint8Array | null> {
  let answer: Response;
  try {
    answer = await fetch(url, { cache: "no-store" });
  } catch (err) {
    throw new TypeError(`Failed to read the response body: ${String((err as Error)?.message ?? err)}`);
  }
  if (answer.status === 204) return null;
  if (answer.ok) return new Uint8Array(await answer.arrayBuffer());
  const text = await answer.text();
  let message = text;
  try {
    const parsed = JSON.parse(text) as { err?: unknown };
    if (typeof parsed.err === "string") message = parsed.err;
  } catch {
    // not the host's error text: shown as it came
  }
  throw new TypeError(message);
}

const EMPTY_BODY_METHODS = new Set(["POST", "PUT", "PATCH"]);

export async function nativeFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const source = input instanceof Request ? input : undefined;
  const signal = init?.signal ?? source?.signal ?? undefined;
  if (signal?.aborted) throw abortReason(signal);

  const request = new Request(input, init);
  const method = request.method.toUpperCase();
  const body = method === "GET" || method === "HEAD" ? null : new Uint8Array(await request.arrayBuffer());
  // A POST, PUT or PATCH always carries a body, if an empty one: the host
  // then sends "Content-Length: 0" as the webview does, and servers that
  // need a length for these methods do not refuse the request.
  const hasBody =
    body !== null && (body.length > 0 || init?.body != null || source?.body != null || EMPTY_BODY_METHODS.has(method));
  const clientConfig = {
    method,
    url: request.url,
    headers: [...request.headers.entries()],
    data: hasBody ? bytesToBase64(body) : null,
    redirect: init?.redirect ?? source?.redirect ?? "follow",
  };

  const rid = await call<number>(http.fetch(clientConfig));
  if (signal?.aborted) {
    http.fetchCancel(rid).catch(() => {});
    throw abortReason(signal);
  }

  let onAbort = () => {};
  const aborted = new Promise<never>((_, reject) => {
    onAbort = () => {
      http.fetchCancel(rid).catch(() => {});
      reject(abortReason(signal));
    };
  });
  signal?.addEventListener("abort", onAbort, { once: true });
  let meta: ResponseMeta;
  try {
    meta = await (signal
      ? Promise.race([call<ResponseMeta>(http.fetchSend(rid)), aborted])
      : call<ResponseMeta>(http.fetchSend(rid)));
  } finally {
    signal?.removeEventListener("abort", onAbort);
  }

  const bodyRid = meta.rid;
  let finished = false;
  const cancelBody = () => {
    if (finished) return;
    finished = true;
    http.fetchCancelBody(bodyRid).catch(() => {});
  };

  let stream: ReadableStream<Uint8Array> | null = null;
  if (NULL_BODY_STATUS.has(meta.status)) {
    cancelBody();
  } else {
    let abortBody = () => {};
    const done = () => {
      finished = true;
      signal?.removeEventListener("abort", abortBody);
    };
    stream = new ReadableStream<Uint8Array>({
      start(controller) {
        abortBody = () => {
          cancelBody();
          controller.error(abortReason(signal));
        };
        signal?.addEventListener("abort", abortBody, { once: true });
      },
      async pull(controller) {
        if (finished) return;
        try {
          const chunk = await readChunk(meta.body);
          if (finished) return;
          if (chunk === null) {
            done();
            controller.close();
          } else if (chunk.length > 0) {
            controller.enqueue(chunk);
          }
        } catch (err) {
          if (finished) return;
          done();
          controller.error(err);
        }
      },
      cancel() {
        cancelBody();
        signal?.removeEventListener("abort", abortBody);
      },
    });
  }

  const response = new Response(stream, { status: meta.status, statusText: meta.statusText, headers: meta.headers });
  Object.defineProperty(response, "url", { value: meta.url });
  Object.defineProperty(response, "redirected", { value: meta.redirected === true });
  return response;
}
