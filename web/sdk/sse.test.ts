import { afterEach, describe, expect, it, vi } from "vitest";
import { readEventStream } from "./sse";

const encoder = new TextEncoder();

// A response whose body delivers `chunks` as they are, then ends (or stays open).
function chunked(chunks: string[], open = false): Response {
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const c of chunks) controller.enqueue(encoder.encode(c));
      if (!open) controller.close();
    },
  });
  return new Response(body, { headers: { "Content-Type": "text/event-stream" } });
}

const build = () => new Request("http://sidecar.test/global/event");

async function collect(stream: AsyncGenerator<unknown>): Promise<unknown[]> {
  const out: unknown[] = [];
  for await (const e of stream) out.push(e);
  return out;
}

describe("event stream parsing", () => {
  it("joins text split mid-line and mid-CRLF, strips all blanks after data:, skips data-less events", async () => {
    const chunks = [
      'data:   {"a":',
      "1}\r",
      "\n\r\n",
      ": comment\r\n\r\n",
      "event: x\ndata: line one\ndata:\tline two\n",
      "\n",
      "data: tail",
    ];
    const events = await collect(readEventStream(build, async () => chunked(chunks)));
    // The unfinished "tail" never forms an event.
    expect(events).toEqual([{ a: 1 }, "line one\nline two"]);
  });

  it("treats lone CR as a line end", async () => {
    expect(await collect(readEventStream(build, async () => chunked(["data: 1\r\rdata: 2\r\r: end\r\r"])))).toEqual([
      1, 2,
    ]);
  });

  it("sends the last id on reconnect and takes the retry delay", async () => {
    vi.useFakeTimers();
    const sent: Request[] = [];
    let n = 0;
    const fetch = async (request: Request) => {
      sent.push(request);
      return n++ === 0 ? failMidway() : chunked(["data: 2\n\n"]);
    };
    // The first body fails after its first event.
    function failMidway(): Response {
      let sentOne = false;
      const body = new ReadableStream<Uint8Array>({
        pull(controller) {
          if (sentOne) return controller.error(new TypeError("network connection was lost"));
          sentOne = true;
          controller.enqueue(encoder.encode("id: 7\nretry: 1000\ndata: {}\n\n"));
        },
      });
      return new Response(body);
    }
    const errors: unknown[] = [];
    const reading = collect(readEventStream(build, fetch, { onSseError: (e) => errors.push(e) }));
    await vi.advanceTimersByTimeAsync(999);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await reading).toEqual([{}, 2]);
    expect(sent[0]!.headers.has("Last-Event-ID")).toBe(false);
    expect(sent[1]!.headers.get("Last-Event-ID")).toBe("7");
    expect(String(errors[0])).toContain("network connection was lost");
    vi.useRealTimers();
  });
});

describe("event stream framing at every chunk boundary", () => {
  // A body handing over `bytes` cut at `cuts`, one piece per read.
  function cutAt(bytes: Uint8Array, cuts: number[]): Response {
    const ends = [...cuts, bytes.length];
    const pieces = ends.map((end, i) => bytes.slice(ends[i - 1] ?? 0, end));
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        const next = pieces.shift();
        if (next) controller.enqueue(next);
        else controller.close();
      },
    });
    return new Response(body);
  }

  it("reads the same events whether the bytes are cut once at any offset, or at every byte", async () => {
    // LF and CRLF line ends, a lone CR, two- three- and four-byte characters, a multi-line event.
    const bytes = encoder.encode(
      'data: {"delta":"w0 "}\n\n' +
        'data: {"delta":"é ∑ 𝄞"}\r\n\r\n' +
        "id: 3\r\ndata: été\r\rdata: line one\r\ndata: line two\n\n" +
        'data: {"n":"✓"}\r\n\r\n',
    );
    const expected = [{ delta: "w0 " }, { delta: "é ∑ 𝄞" }, "été", "line one\nline two", { n: "✓" }];
    const cuts: number[][] = [Array.from({ length: bytes.length - 1 }, (_, i) => i + 1)];
    for (let at = 1; at < bytes.length; at++) cuts.push([at]);
    for (const c of cuts) {
      const events = await collect(readEventStream(build, async () => cutAt(bytes, c)));
      expect(events, `cut at ${c.length === 1 ? c[0] : "every byte"}`).toEqual(expected);
    }
  });

  it("loses nothing of a long burst delivered in uneven reads", async () => {
    const count = 5000;
    const deltas = Array.from({ length: count }, (_, i) => `w${i} ñ`);
    const bytes = encoder.encode(deltas.map((d) => `data: {"delta":"${d}"}\n\n`).join(""));
    // Reads of 1 to 4,098 bytes, as a socket hands them over.
    const cuts: number[] = [];
    for (let at = 0, step = 1; ; step = ((step * 7 + 13) % 4098) + 1) {
      at += step;
      if (at >= bytes.length) break;
      cuts.push(at);
    }
    const events = (await collect(readEventStream(build, async () => cutAt(bytes, cuts)))) as { delta: string }[];
    expect(events.map((e) => e.delta)).toEqual(deltas);
  });
});

describe("event stream failures", () => {
  afterEach(() => vi.useRealTimers());

  it("names non-2xx and bodiless answers, backing off 3 s, 6 s, … at most 30 s", async () => {
    vi.useFakeTimers();
    const times: number[] = [];
    const start = Date.now();
    const answers = [
      () => new Response("no", { status: 503, statusText: "Service Unavailable" }),
      () => new Response(null, { status: 200 }),
    ];
    let n = 0;
    const fetch = async () => {
      times.push(Date.now() - start);
      return answers[Math.min(n++, 1)]!();
    };
    const errors: string[] = [];
    const reading = collect(
      readEventStream(build, fetch, { onSseError: (e) => errors.push((e as Error).message), sseMaxRetryAttempts: 7 }),
    );
    await vi.advanceTimersByTimeAsync(200_000);
    await reading;
    expect(errors[0]).toBe("SSE failed: 503 Service Unavailable");
    expect(errors[1]).toBe("No body in SSE response");
    const waits = times.slice(1).map((t, i) => t - times[i]!);
    expect(waits).toEqual([3000, 6000, 12000, 24000, 30000, 30000]);
  });

  it("cancels the body of a non-2xx answer, so the host does not hold it", async () => {
    let cancelled = 0;
    const body = new ReadableStream<Uint8Array>({ cancel: () => void cancelled++ });
    const fetch = async () => new Response(body, { status: 502, statusText: "Bad Gateway" });
    const errors: string[] = [];
    await collect(
      readEventStream(build, fetch, { onSseError: (e) => errors.push((e as Error).message), sseMaxRetryAttempts: 1 }),
    );
    expect(errors).toEqual(["SSE failed: 502 Bad Gateway"]);
    expect(cancelled).toBe(1);
  });

  it("drops an event over 16 MiB with a warning and restarts the stream", async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const piece = "x".repeat(1 << 20);
    let opened = 0;
    const fetch = async () => {
      opened++;
      // The first stream never ends its event; the second is well-behaved.
      if (opened > 1) return chunked(['data: {"ok":true}\n\n']);
      let sent = 0;
      const body = new ReadableStream<Uint8Array>({
        pull(controller) {
          controller.enqueue(encoder.encode(sent++ === 0 ? "data: " + piece : piece));
        },
      });
      return new Response(body, { headers: { "Content-Type": "text/event-stream" } });
    };
    const errors: string[] = [];
    const reading = collect(
      readEventStream(build, fetch, { onSseError: (e) => errors.push((e as Error).message), sseMaxRetryAttempts: 3 }),
    );
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await reading).toEqual([{ ok: true }]);
    expect(errors).toEqual(["SSE event over 16 MiB"]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(opened).toBe(2);
    // Some 17 MiB of text go through the parser: a loaded machine needs longer than the default.
  }, 30_000);

  it("ends at once on abort, cancelling a body being read", async () => {
    const controller = new AbortController();
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(encoder.encode("data: 1\n\n"));
      },
      cancel() {
        cancelled = true;
      },
    });
    const errors: unknown[] = [];
    const stream = readEventStream(build, async () => new Response(body), {
      signal: controller.signal,
      onSseError: (e) => errors.push(e),
    });
    expect((await stream.next()).value).toBe(1);
    const pending = stream.next();
    controller.abort();
    expect((await pending).done).toBe(true);
    await expect.poll(() => cancelled).toBe(true);
    expect(errors).toEqual([]);
  });
});
