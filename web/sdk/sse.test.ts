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
