// The standard fetch interface over the host's native HTTP plugin. The body
// is pulled chunk by chunk, so endless streams (the event stream) work, and
// an AbortSignal cancels the request or the body on the host. A body the page
// drops unread is released by the host after lying idle; collection frees
// nothing, because the webview collects the stream object a pipe is still
// reading from (the event stream lost its connection at each collection).
import { pluginCommands } from "../bindings";
import { base64ToBytes, bytesToBase64 } from "../base64";

interface ResponseMeta {
  status: number;
  statusText: string;
  url: string;
  redirected: boolean;
  /** Byte strings (one code unit per byte), as the Headers class holds them. */
  headers: [string, string][];
  rid: number;
}

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

// Host errors are plain texts; fetch reports network failures as TypeError.
function networkError(err: unknown): unknown {
  if (typeof err === "string") return new TypeError(err);
  return err;
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("The operation was aborted.", "AbortError");
}

const http = pluginCommands.http;

function call<T>(request: Promise<unknown>): Promise<T> {
  return (request as Promise<T>).catch((err) => {
    throw networkError(err);
  });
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
    data: hasBody ? bytesToBase64(body!) : null,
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
      reject(abortReason(signal!));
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
          controller.error(abortReason(signal!));
        };
        signal?.addEventListener("abort", abortBody, { once: true });
      },
      async pull(controller) {
        if (finished) return;
        try {
          const chunk = await call<string | null>(http.fetchReadBody(bodyRid));
          if (finished) return;
          if (chunk === null) {
            done();
            controller.close();
          } else if (chunk.length > 0) {
            controller.enqueue(base64ToBytes(chunk));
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
