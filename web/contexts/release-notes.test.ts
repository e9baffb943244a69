import { describe, expect, it } from "vitest";
import { isNewerVersion, selectHighlights } from "./release-notes";

const h = (title: string, extra: object = {}) => ({ title, description: `about ${title}`, ...extra });
const release = (tag: string, ...titles: string[]) => ({
  tag,
  highlights: [{ source: "desktop", items: titles.map((t) => h(t)) }],
});
const DOC = [release("v1.3.25", "a", "b"), release("v1.3.24", "c"), release("v1.3.23", "d", "e", "f", "g")];
const titles = (doc: unknown, from?: string, to?: string) => selectHighlights(doc, from, to).map((x) => x.title);

describe("selectHighlights", () => {
  it.each([
    ["one release up", DOC, "1.3.24", "1.3.25", ["a", "b"]],
    ["two releases up, tags with and without v", DOC, "v1.3.23 ", "1.3.25", ["a", "b", "c"]],
    ["from a version not in the document: to the end, at most five", DOC, "0.9.0", "1.3.25", ["a", "b", "c", "d", "e"]],
    ["current unknown: from the first release", DOC, "1.3.24", "2.0.0", ["a", "b"]],
    [
      "the releases object form, tag_name and name",
      {
        releases: [
          { tag_name: "2", highlights: [h("x", { source: "Desktop" })] },
          { name: "1", highlights: [] },
        ],
      },
      "1",
      "2",
      ["x"],
    ],
    [
      "groups of other sources do not count",
      [{ tag: "2", highlights: [{ source: "web", items: [h("w")] }] }],
      "1",
      "2",
      [],
    ],
    ["repeats dropped", [release("2", "a", "a"), release("1.5", "a")], "1", "2", ["a"]],
    ["not a document", "oops", "1", "2", []],
  ])("%s", (_, doc, from, to, expected) => {
    expect(titles(doc, from, to)).toEqual(expected);
  });

  it("takes trimmed texts and numbers, drops incomplete highlights, keeps media only from https:", () => {
    const doc = [
      {
        tag: "2",
        highlights: [
          {
            source: "desktop",
            title: " 42 ",
            shortDescription: 7,
            media: { type: "VIDEO", url: "https://cdn.example/v.mp4" },
          },
          { source: "desktop", title: "no description", description: "  " },
          { source: "desktop", title: "local", description: "d", media: { type: "image", src: "file:///etc/passwd" } },
          {
            source: "desktop",
            title: "script",
            description: "d",
            media: { type: "image", src: "javascript:alert(1)" },
          },
        ],
      },
    ];
    expect(selectHighlights(doc, "1", "2")).toEqual([
      { title: "42", description: "7", media: { type: "video", src: "https://cdn.example/v.mp4", alt: "42" } },
      { title: "local", description: "d" },
      { title: "script", description: "d" },
    ]);
  });

  it.each([
    ["1.4.0", "1.3.25", true],
    ["v1.3.25", "1.3.25", false],
    ["1.3.9", "1.3.25", false],
    ["2", "1.9.9", true],
    ["nightly", "1.0.0", false],
  ])("isNewerVersion(%s, %s) = %s", (a, b, newer) => {
    expect(isNewerVersion(a, b)).toBe(newer);
  });
});
