import { describe, expect, it } from "vitest";
import { base64Encode } from "../shell/base64";
import { createDeepLinkQueue, parseDeepLink } from "./deep-link-actions";

describe("parseDeepLink", () => {
  it.each([
    ["halvi://open-project?directory=%2Ftmp%2Fp", { kind: "open-project", directory: "/tmp/p" }],
    ["halvi:open-project?directory=/tmp/p", { kind: "open-project", directory: "/tmp/p" }],
    [
      "halvi://new-session?directory=/tmp/p&prompt=Fix%20the%20%E2%9C%93%20tests",
      { kind: "new-session", directory: "/tmp/p", prompt: "Fix the ✓ tests" },
    ],
    ["halvi://new-session?directory=/tmp/p", { kind: "new-session", directory: "/tmp/p", prompt: "" }],
    ["halvi://open-project", undefined],
    ["halvi://open-project?directory=%20", undefined],
    ["halvi://delete-everything?directory=/tmp/p", undefined],
    ["https://open-project?directory=/tmp/p", undefined],
    ["not a link", undefined],
  ])("%s", (link, expected) => {
    expect(parseDeepLink(link)).toEqual(expected);
  });
});

describe("the deep-link queue", () => {
  function setup(known: Record<string, number | false>, resolved: Record<string, string> = {}) {
    const seen: string[] = [];
    const act = createDeepLinkQueue({
      resolve: async (directory) => resolved[directory] ?? directory,
      // Each folder answers after its own delay; unknown folders answer no.
      known: (directory) =>
        new Promise((resolve) => {
          const delay = known[directory];
          setTimeout(() => resolve(delay !== false && delay !== undefined), delay || 0);
        }),
      openProject: (directory) => void seen.push(`open ${directory}`),
      navigate: (href) => void seen.push(`go ${href}`),
      setDraft: (directory, text) => void seen.push(`draft ${directory} ${text}`),
      fail: (link) => void seen.push(`fail ${link}`),
    });
    return { seen, act };
  }

  it("acts on links in their order, each once, even when an earlier one answers later", async () => {
    const { seen, act } = setup({ "/slow": 30, "/fast": 1 });
    await act(["halvi://open-project?directory=/slow", "halvi://new-session?directory=/fast&prompt=hi"]);
    expect(seen).toEqual([
      "open /slow",
      `go /${base64Encode("/slow")}`,
      "open /fast",
      "draft /fast hi",
      `go /${base64Encode("/fast")}/session`,
    ]);
  });

  it("keeps the draft under the folder as the server resolves it, and goes there", async () => {
    const { seen, act } = setup({ "/w/app/": 1 }, { "/w/app/": "/w/app" });
    await act(["halvi://new-session?directory=/w/app/&prompt=hi"]);
    expect(seen).toEqual(["open /w/app", "draft /w/app hi", `go /${base64Encode("/w/app")}/session`]);
  });

  it("a malformed link or an unknown folder fails once and changes nothing", async () => {
    const { seen, act } = setup({ "/known": 1, "/gone": false });
    await act(["halvi://open-project?directory=/gone", "halvi://nope"]);
    await act(["halvi://open-project?directory=/known"]);
    expect(seen).toEqual([
      "fail halvi://open-project?directory=/gone",
      "fail halvi://nope",
      "open /known",
      `go /${base64Encode("/known")}`,
    ]);
  });
});
