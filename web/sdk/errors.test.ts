import englishApp from "../i18n/dictionaries/en/app.json";
import frenchApp from "../i18n/dictionaries/fr/app.json";
import chineseApp from "../i18n/dictionaries/zh/app.json";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  formatServerError,
  isInvalidResourceError,
  isMissingRoute,
  isTransientError,
  retry,
  retryOnInvalidResource,
  sanitizeServerErrorMessage,
  tr,
  type Translator,
} from "./errors";

afterEach(() => vi.useRealTimers());

describe("retry", () => {
  it("waits 500 ms then 1,000 ms between transient failures and rethrows the last", async () => {
    vi.useFakeTimers();
    const times: number[] = [];
    const failures = [new TypeError("Failed to fetch"), new Error("ECONNRESET"), new Error("socket hang up")];
    const call = vi.fn(async () => {
      times.push(Date.now());
      throw failures[call.mock.calls.length - 1];
    });
    const result = retry(call).catch((e) => e);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await result).toBe(failures[2]);
    expect(times.slice(1).map((t, i) => t - times[i]!)).toEqual([500, 1000]);
  });

  it.each([
    ["gives up at once on a failure that is not transient", [new Error("bad request")], 1, "bad request"],
    ["succeeds after a transient failure", [new Error("load failed"), "ok"], 2, "ok"],
  ])("%s", async (_label, outcomes, calls, expected) => {
    vi.useFakeTimers();
    let n = 0;
    const call = vi.fn(async () => {
      const o = outcomes[n++];
      if (o instanceof Error) throw o;
      return o;
    });
    const result = retry(call).then(String, (e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await result).toBe(expected);
    expect(call).toHaveBeenCalledTimes(calls);
  });

  it("caps the wait at maxDelay", async () => {
    vi.useFakeTimers();
    const times: number[] = [];
    const call = async () => {
      times.push(Date.now());
      throw new Error("etimedout");
    };
    const result = retry(call, { attempts: 4, delay: 100, factor: 10, maxDelay: 2000 }).catch(() => {});
    await vi.advanceTimersByTimeAsync(10000);
    await result;
    expect(times.slice(1).map((t, i) => t - times[i]!)).toEqual([100, 1000, 2000]);
  });
});

describe("error recognisers", () => {
  it.each<[unknown, boolean]>([
    ["Network request failed", true],
    [new TypeError("Load failed"), true],
    [{ message: "The network connection was lost." }, true],
    [new Error("ECONNREFUSED 127.0.0.1:4096"), true],
    // The host's fetch: its own prefix around libcurl's texts.
    [
      new Error(
        "Failed to send request for url (http://10.0.0.5:4096/path): Failed to connect to 10.0.0.5 port 4096 after 0 ms: Couldn't connect to server",
      ),
      true,
    ],
    [new Error("Failed to send request for url (http://a.test/p): Recv failure: Connection reset by peer"), true],
    [new Error("Failed to send request for url (http://a.test/p): Could not resolve host: a.test"), true],
    [new Error("Failed to send request for url (http://a.test/p): Operation timed out after 30001 milliseconds"), true],
    [
      new Error("Failed to send request for url (http://a.test/p): Connection timed out after 10000 milliseconds"),
      true,
    ],
    [new Error("Failed to send request for url (http://a.test/p): Empty reply from server"), true],
    [
      new Error(
        "Failed to send request for url (http://a.test/p): transfer closed with outstanding read data remaining",
      ),
      true,
    ],
    // Not a network blip: retrying cannot help.
    [
      new Error("Failed to send request for url (https://a.test/p): SSL certificate problem: self-signed certificate"),
      false,
    ],
    [new Error('Failed to send request: a redirect was answered while the redirect mode is "error"'), false],
    [new Error("invalid json"), false],
    [{ name: "APIError", data: { message: "nope" } }, false],
  ])("isTransientError(%j) is %s", (error, expected) => expect(isTransientError(error)).toBe(expected));

  it.each<[unknown, boolean]>([
    [{ name: "NotFoundError", data: {} }, true],
    ["404", true],
    [" 404   Not Found ", true],
    [new Error("not found"), true],
    [{ data: { message: "NOT FOUND" } }, true],
    ["404 route missing", false],
    ["file not found here", false],
    [{ name: "APIError", data: { message: "500" } }, false],
  ])("isMissingRoute(%j) is %s", (error, expected) => expect(isMissingRoute(error)).toBe(expected));

  it.each<[unknown, boolean]>([
    [new Error("Invalid resource id 7"), true],
    ["resource ID is INVALID", true],
    [new Error("resource id missing"), false],
  ])("isInvalidResourceError(%j) is %s", (error, expected) => expect(isInvalidResourceError(error)).toBe(expected));

  it("retryOnInvalidResource recovers once, and rethrows other failures", async () => {
    let n = 0;
    const recover = vi.fn();
    const call = async () => {
      if (n++ === 0) throw new Error("Invalid resource id");
      return "again";
    };
    expect(await retryOnInvalidResource(call, recover)).toBe("again");
    expect(recover).toHaveBeenCalledOnce();
    await expect(retryOnInvalidResource(async () => Promise.reject(new Error("other")), recover)).rejects.toThrow(
      "other",
    );
    await expect(
      retryOnInvalidResource(async () => Promise.reject(new Error("invalid resource id"))),
    ).rejects.toThrow();
  });
});

describe("formatServerError", () => {
  const html = "  <!DOCTYPE html><html>bad gateway</html>";
  it.each<[string, unknown, string]>([
    [
      "1: config with issues",
      {
        name: "ConfigInvalidError",
        data: {
          path: "/c.json",
          issues: [
            { message: " bad ", path: ["a", "b"] },
            { message: "top", path: [] },
          ],
        },
      },
      "Config file at /c.json is invalid: a.b: bad\ntop",
    ],
    [
      "1: config with a message only",
      { name: "ConfigInvalidError", data: { path: "config", message: " oops " } },
      "Config file at config is invalid: oops",
    ],
    ["1: config without detail", { name: "ConfigInvalidError", data: {} }, "Config file at config is invalid"],
    [
      "2: model not found",
      {
        name: "ProviderModelNotFoundError",
        data: { providerID: " p ", modelID: "m", suggestions: ["a", "", "b", "c", "d", "e", "f"] },
      },
      "Model not found: p/m\nDid you mean: a, b, c, d, e\nCheck your config (ostrapod.json) provider/model names",
    ],
    [
      "3: API 503 with an HTML body",
      { name: "APIError", data: { message: "x", statusCode: 503, responseBody: html } },
      "Model service is temporarily unavailable (HTTP 503). Please retry.",
    ],
    [
      "3: API 524 without message",
      { name: "APIError", data: { message: "<NONE>", statusCode: 524 } },
      "Model service timed out (HTTP 524). Please retry.",
    ],
    [
      "3: API 418 without message",
      { name: "APIError", data: { statusCode: 418 } },
      "Model service request failed (HTTP 418). Please retry.",
    ],
    [
      "3: API with a message",
      { name: "APIError", data: { message: "AI_APICallError: quota exceeded", statusCode: 429 } },
      "quota exceeded",
    ],
    [
      "4: data.message names empty output",
      { name: "X", data: { message: "AI_NoOutputGeneratedError: no" } },
      "模型没有返回可用的优化文案，请稍后重试",
    ],
    ["4: any data.message", { name: "UnknownError", data: { message: " boom " } }, "boom"],
    ["5: empty optimised prompt", new Error("empty_optimized_prompt"), "模型没有返回可用的优化文案，请稍后重试"],
    [
      "5: route unavailable",
      new Error("prompt_optimize_route_unavailable"),
      "当前应用包未包含优化输入接口，请使用最新打包版本",
    ],
    ["5: an error's message", new TypeError("Failed to fetch"), "Failed to fetch"],
    ["6: a text", "TypeError: plain text", "plain text"],
    ["7: nothing usable", {}, "Unknown error"],
    [
      "a proxy's HTML page shows its status line, not its markup",
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body><center><h1>502 Bad Gateway</h1></center><hr><center>nginx</center></body></html>",
      "502 Bad Gateway",
    ],
    [
      "an HTML page without a title, by its heading",
      "<!DOCTYPE html><body><h1>Service <b>Unavailable</b></h1><p>try later</p></body>",
      "Service Unavailable",
    ],
    ["an HTML page with neither", "<html><body><p>oops</p></body></html>", "Unknown error"],
    ["the stand-in's 401 body", { error: "unauthorized" }, "The server refused the user name or password"],
    ["a bare 401 text", "401 Unauthorized", "The server refused the user name or password"],
  ])("%s", (_label, error, expected) => expect(formatServerError(error)).toBe(expected));

  it("uses the translator and the fallback", () => {
    const t: Translator = (key, params) =>
      key === "error.chain.modelUnavailable"
        ? `down ${params?.status}`
        : key === "error.chain.unknown"
          ? "?"
          : undefined;
    expect(formatServerError({ name: "APIError", data: { statusCode: 502 } }, t)).toBe("down 502");
    expect(formatServerError(null, t)).toBe("?");
    expect(formatServerError(null, t, "fallback")).toBe("fallback");
    expect(
      formatServerError({ name: "ProviderModelNotFoundError", data: { providerID: "p", modelID: "m" } }, t).split(
        "\n",
      )[1],
    ).toBe("Check your config file provider/model names");
  });

  it.each([
    ["en", englishApp, "a.b: must be a string"],
    ["fr", frenchApp, "a.b\u00a0: must be a string"],
    ["zh", chineseApp, "a.b：must be a string"],
  ])("a config error's issue reads as the %s dictionary joins a place and its problem", (_locale, dict, issue) => {
    const texts: Record<string, string> = dict;
    const t: Translator = (key, params) => texts[key]?.replace(/\{\{(\w+)\}\}/g, (_, n: string) => String(params?.[n]));
    const error = {
      name: "ConfigInvalidError",
      data: { path: "/c.json", issues: [{ path: ["a", "b"], message: "must be a string" }, { message: "no place" }] },
    };
    const out = formatServerError(error, t);
    expect(out).toBe(t("error.chain.configInvalidWithMessage", { path: "/c.json", message: `${issue}\nno place` }));
  });

  it("tr falls back when the translator answers nothing or the key", () => {
    expect(tr(undefined, "k", "Hi {{name}}", { name: "A" })).toBe("Hi A");
    expect(tr((k) => k, "k", "fb")).toBe("fb");
    expect(tr(() => "", "k", "fb")).toBe("fb");
    expect(tr(() => "T", "k", "fb")).toBe("T");
  });

  it.each([
    ["AI_TypeValidationError:   bad shape", "bad shape"],
    ["oops at foo (/$bunfs/root/x.js:1:2)\n  at more", "oops"],
    ["fail at <anonymous> (native:1)", "fail"],
    ["fail at run (C:\\x\\y.js:3)", "fail"],
    ["keeps at home (not a location)", "keeps at home (not a location)"],
    [
      "Unable to connect. Is the computer able to access the url?",
      "模型服务连接失败，请检查网络、代理或当前模型服务地址后重试。",
    ],
    ["x: was there a typo in the URL or port?", "模型服务连接失败，请检查网络、代理或当前模型服务地址后重试。"],
  ])("sanitizeServerErrorMessage(%j)", (input, expected) => expect(sanitizeServerErrorMessage(input)).toBe(expected));
});
