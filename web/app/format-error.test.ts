import { describe, expect, test } from "vitest";
import { formatError, thrownValue } from "./format-error";

// Shows which key was chosen and with what, so each row checks both.
const t = (key: string, params?: Record<string, unknown>) =>
  params ? `<${key} ${JSON.stringify(params)}>` : `<${key}>`;
const typed = (name: string, data: Record<string, unknown>) => ({ name, data });

describe("formatError of a typed sidecar error", () => {
  const rows: [string, Record<string, unknown>, string][] = [
    ["MCPFailed", { name: "files" }, `<error.chain.mcpFailed {"name":"files"}>`],
    [
      "ProviderAuthError",
      { providerID: "acme", message: "bad key" },
      `<error.chain.providerAuthFailed {"provider":"acme","message":"bad key"}>`,
    ],
    [
      "ProviderAuthError",
      { message: "bad key" },
      `<error.chain.providerAuthFailed {"provider":"<common.unknown>","message":"bad key"}>`,
    ],
    ["APIError", { message: "overloaded" }, "overloaded"],
    [
      "APIError",
      { statusCode: 503, isRetryable: true, responseBody: "busy" },
      `<error.chain.apiError>\n<error.chain.status {"status":503}>\n<error.chain.retryable {"retryable":true}>\n<error.chain.responseBody {"body":"busy"}>`,
    ],
    [
      "ProviderModelNotFoundError",
      { providerID: "acme", modelID: "m9", suggestions: ["m1", "m2"] },
      `<error.chain.modelNotFound {"provider":"acme","model":"m9"}>\n<error.chain.didYouMean {"suggestions":"m1, m2"}>\n<error.chain.checkConfig>`,
    ],
    [
      "ProviderModelNotFoundError",
      { providerID: "acme", modelID: "m9", suggestions: [] },
      `<error.chain.modelNotFound {"provider":"acme","model":"m9"}>\n<error.chain.checkConfig>`,
    ],
    ["ProviderInitError", { providerID: "acme" }, `<error.chain.providerInitFailed {"provider":"acme"}>`],
    [
      "ConfigJsonError",
      { path: "/c.json", message: "line 3" },
      `<error.chain.configJsonInvalidWithMessage {"path":"/c.json","message":"line 3"}>`,
    ],
    ["ConfigJsonError", { path: "/c.json" }, `<error.chain.configJsonInvalid {"path":"/c.json"}>`],
    [
      "ConfigDirectoryTypoError",
      { dir: "agnet", path: "/p", suggestion: "agent" },
      `<error.chain.configDirectoryTypo {"dir":"agnet","path":"/p","suggestion":"agent"}>`,
    ],
    [
      "ConfigFrontmatterError",
      { path: "/a.md", message: "bad yaml" },
      `<error.chain.configFrontmatterError {"path":"/a.md","message":"bad yaml"}>`,
    ],
    [
      "ConfigInvalidError",
      { path: "/c.json", issues: [{ message: "expected string", path: ["provider", "acme", "key"] }] },
      `<error.chain.configInvalid {"path":"/c.json"}>\n↳ expected string provider.acme.key`,
    ],
    [
      "ConfigInvalidError",
      { path: "/c.json", message: "broken", issues: [] },
      `<error.chain.configInvalidWithMessage {"path":"/c.json","message":"broken"}>`,
    ],
    ["UnknownError", { message: "it broke" }, "it broke"],
    ["SomethingNew", { code: 7 }, '{\n  "code": 7\n}'],
  ];
  test.each(rows)("%s %j", (name, data, body) => {
    expect(formatError(typed(name, data), t)).toBe(`${name}\n${body}`);
  });
});

describe("formatError of other values", () => {
  test("an error's stack is not preceded by its own heading twice", () => {
    const e = new Error("boom");
    e.stack = "Error: boom\n    at here";
    expect(formatError(e, t)).toBe("Error: boom\n    at here");
    e.stack = "    at there";
    expect(formatError(e, t)).toBe("Error: boom\n    at there");
  });

  test("the cause chain: each level under a rule, a cause with its parent's message left out", () => {
    const root = new TypeError("socket closed");
    root.stack = "";
    const same = new Error("request failed", { cause: root });
    same.stack = "";
    const top = new Error("request failed", { cause: same });
    top.stack = "";
    const rule = "─".repeat(40);
    expect(formatError(top, t)).toBe(
      `Error: request failed\n\n${rule}\n<error.chain.causedBy>\nTypeError: socket closed`,
    );
    // A typed error as a cause is formatted like the top level.
    const wrapped = new Error("start failed", { cause: typed("ProviderInitError", { providerID: "acme" }) });
    wrapped.stack = "";
    expect(formatError(wrapped, t)).toBe(
      `Error: start failed\n\n${rule}\n<error.chain.causedBy>\nProviderInitError\n<error.chain.providerInitFailed {"provider":"acme"}>`,
    );
  });

  test("a text cause that repeats its error's message is left out", () => {
    const e = new Error("Failed to get sidecar data", { cause: "Failed to get sidecar data" });
    e.stack = "";
    expect(formatError(e, t)).toBe("Error: Failed to get sidecar data");
  });

  test("a cause that points back at its parent ends the chain", () => {
    const a = new Error("a");
    a.stack = "";
    const b = new Error("b", { cause: a });
    b.stack = "";
    (a as { cause?: unknown }).cause = b;
    expect(formatError(b, t).split("<error.chain.causedBy>")).toHaveLength(2);
  });

  test("text, nothing, circular objects and big integers", () => {
    expect(formatError("plain words", t)).toBe("plain words");
    expect(formatError(undefined, t)).toBe("<error.chain.unknown>");
    expect(formatError(null, t)).toBe("<error.chain.unknown>");
    const loop: Record<string, unknown> = { id: 1n << 70n };
    loop.self = loop;
    expect(formatError(loop, t)).toBe(`{\n  "id": "1180591620717411303424",\n  "self": "<error.page.circular>"\n}`);
  });

  test("a missing text falls back to its key", () => {
    expect(formatError(undefined, () => undefined)).toBe("error.chain.unknown");
  });
});

describe("what an error boundary received", () => {
  const withStack = (error: Error) => {
    error.stack = `${error.name}: ${error.message}\n    at run (app.js:1:1)`;
    return error;
  };
  // What the framework hands the boundary for a thrown value that is not an error.
  const wrapped = (value: unknown) => new Error(typeof value === "string" ? value : "Unknown error", { cause: value });
  test.each([
    ["a plain text", wrapped("Failed to get sidecar data"), "Failed to get sidecar data"],
    ["a thrown record", wrapped({ code: 7 }), '{\n  "code": 7\n}'],
    ["an Error", withStack(new TypeError("boom")), "TypeError: boom\n    at run (app.js:1:1)"],
    [
      "an Error with a string cause",
      withStack(new Error("save failed", { cause: "disk full" })),
      `Error: save failed\n    at run (app.js:1:1)\n\n${"─".repeat(40)}\n<error.chain.causedBy>\ndisk full`,
    ],
  ])("%s", (_, error, expected) => {
    expect(formatError(thrownValue(error), t)).toBe(expected);
  });
});
