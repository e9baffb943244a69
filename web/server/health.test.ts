import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { checkServerHealth } from "./health";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// A remote address, so the check goes through the given fetch.
const server = { url: "https://box.test:4096", password: "pw" };
type Step = () => Response | Promise<Response>;
const json =
  (body: unknown, status = 200) =>
  () =>
    Response.json(body, { status });
const fail = (error: Error) => () => Promise.reject(error);
const hang: Step = () => new Promise<Response>(() => {});

function scripted(steps: Step[]) {
  const times: number[] = [];
  const start = Date.now();
  const fetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    times.push(Date.now() - start);
    const request = new Request(input, init);
    const step = steps[Math.min(times.length - 1, steps.length - 1)]!;
    // The check's time-out signal must reach the request.
    return Promise.race([
      step(),
      new Promise<Response>((_, reject) =>
        request.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
      ),
    ]);
  });
  return { fetch, times };
}

describe("checkServerHealth", () => {
  it.each<[string, Step[], { healthy: boolean; version?: string }, number[]]>([
    ["healthy with version", [json({ healthy: true, version: "1.2" })], { healthy: true, version: "1.2" }, [0]],
    ["healthy as the text yes", [json({ healthy: "yes" })], { healthy: false }, [0]],
    ["an error body is never retried", [json({ healthy: false }, 500)], { healthy: false }, [0]],
    [
      "two network failures then healthy",
      [fail(new TypeError("Failed to fetch")), fail(new TypeError("Failed to fetch")), json({ healthy: true })],
      { healthy: true },
      [0, 100, 300],
    ],
    ["three network failures", [fail(new Error("ECONNREFUSED"))], { healthy: false }, [0, 100, 300]],
    ["a failure that is no network failure", [fail(new Error("bad certificate"))], { healthy: false }, [0]],
    ["an abort is not retried", [fail(new DOMException("x", "AbortError"))], { healthy: false }, [0]],
  ])("%s", async (_label, steps, expected, attempts) => {
    const { fetch, times } = scripted(steps);
    const result = checkServerHealth(server, fetch);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await result).toEqual(expected);
    expect(times).toEqual(attempts);
  });

  it("gives up as unhealthy when 3 s pass without an answer", async () => {
    const { fetch } = scripted([hang]);
    let result: unknown;
    void checkServerHealth(server, fetch).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(2999);
    expect(result).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toEqual({ healthy: false });
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it("sends the server's credentials", async () => {
    const { fetch } = scripted([json({ healthy: true })]);
    await checkServerHealth({ url: "https://box.test", username: "u", password: "p" }, fetch);
    expect(new Request(fetch.mock.calls[0]![0]).headers.get("authorization")).toBe("Basic " + btoa("u:p"));
  });
});
