// @vitest-environment node
// The markup names type classes (text-<size>-<weight>); one with no rule in a
// style sheet silently falls back to the browser's 16 px.
import { describe, expect, test } from "vitest";
import { filesOf } from "./source-files";

const USED = /(?<![\w-])text-\d+-[a-z]+(?![\w-])/g;
const MARKUP = /\.(ts|tsx|html)$/;
const TEST = /\.test\.(ts|tsx)$/;

/** The type classes some markup names that no style sheet gives a rule. */
function undefinedTypeClasses(markup: string[], sheets: string[]): string[] {
  const css = sheets.join("\n").replace(/\/\*[\s\S]*?\*\//g, "");
  const used = new Set(markup.flatMap((text) => text.match(USED) ?? []));
  return [...used].filter((name) => !new RegExp(`\\.${name}(?![\\w-])[^{}]*\\{`).test(css)).sort();
}

describe("type scale", () => {
  test.each([
    { markup: ['<body class="text-12-regular">'], css: ".text-12-regular { font-size: 12px; }", missing: [] },
    {
      markup: ['<body class="text-12-regular">'],
      css: ".text-14-medium { font-size: 14px; }",
      missing: ["text-12-regular"],
    },
    // a rule only in a comment, or for a longer name, defines nothing
    {
      markup: ['class="text-12-regular"'],
      css: "/* .text-12-regular { } */ .text-12-regular-x { }",
      missing: ["text-12-regular"],
    },
    {
      markup: ['<div class="a text-14-medium">', "cls('text-12-regular')"],
      css: "body, .text-12-regular { }",
      missing: ["text-14-medium"],
    },
    { markup: ['class="text-sm my-text-12-regular"'], css: "", missing: [] },
  ])("$missing missing", ({ markup, css, missing }) => {
    expect(undefinedTypeClasses(markup, [css])).toEqual(missing);
  });

  test("every type class the interface's markup names has a rule", () => {
    const markup = filesOf("", (name) => MARKUP.test(name) && !TEST.test(name)).map((f) => f.text);
    const sheets = filesOf("", (name) => name.endsWith(".css")).map((f) => f.text);
    expect(markup.join("\n")).toMatch(USED);
    expect(undefinedTypeClasses(markup, sheets)).toEqual([]);
  });
});
