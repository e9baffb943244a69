// @vitest-environment node
// A lint for what the style guide asks of the interface's code and a tool can
// check: no `any` and no non-null assertion (`x!`) outside tests. Where one
// must stay, a comment on its line or the line above says why:
// `// lint-ok: <reason>`.
import ts from "typescript";
import { describe, expect, test } from "vitest";
import { filesOf, type SourceFile } from "./source-files";

interface Hit {
  file: string;
  line: number;
  rule: "any" | "non-null";
  code: string;
}

const SOURCE = /\.(ts|tsx)$/;
// Tests and the helpers only tests use.
const TEST = /\.test\.(ts|tsx)$|(^|\/)testing\//;
const REASON = /\/\/\s*lint-ok:\s*\S.{5,}/;

/** The uses of `any` and of non-null assertions that no reason covers, in files outside tests. */
function lintHits(files: SourceFile[]): Hit[] {
  const hits: Hit[] = [];
  for (const file of files) {
    if (!SOURCE.test(file.path) || TEST.test(file.path)) continue;
    const kind = file.path.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
    const source = ts.createSourceFile(file.path, file.text, ts.ScriptTarget.Latest, true, kind);
    const lines = file.text.split("\n");
    const visit = (node: ts.Node): void => {
      const rule =
        node.kind === ts.SyntaxKind.AnyKeyword ? "any" : ts.isNonNullExpression(node) ? "non-null" : undefined;
      if (rule) {
        const line = source.getLineAndCharacterOfPosition(node.getStart(source)).line;
        const covered = REASON.test(lines[line] ?? "") || REASON.test(lines[line - 1] ?? "");
        if (!covered) hits.push({ file: file.path, line: line + 1, rule, code: (lines[line] ?? "").trim() });
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return hits;
}

describe("lint", () => {
  test("no `any` and no non-null assertion without its reason outside tests", () => {
    const files = filesOf("", (name) => SOURCE.test(name));
    expect(files.length).toBeGreaterThan(100);
    expect(lintHits(files)).toEqual([]);
  });

  test.each([
    ["an `any` annotation", "const x: any = 1;", ["any"]],
    [
      "an `any` in a type argument and a cast",
      "const m = new Map<string, any>();\nconst y = m as any;",
      ["any", "any"],
    ],
    ["a non-null assertion", "declare const a: string[];\nexport const b = a[0]!.length;", ["non-null"]],
    ["one of each on one line", "export const f = (o: any) => o.x!;", ["any", "non-null"]],
    ["a reason on the line above", "// lint-ok: the parser hands back any JSON\nconst x: any = 1;", []],
    [
      "a reason at the end of the line",
      "declare const a: string[];\nconst b = a[0]!; // lint-ok: never empty here",
      [],
    ],
    ["a marker without a reason", "// lint-ok:\nconst x: any = 1;", ["any"]],
    ["a reason two lines above", "// lint-ok: the parser hands back any JSON\n\nconst x: any = 1;", ["any"]],
    ["the words in comments and texts", '// any! x!\nconst s = "any x!";\nconst n = 1 !== 2;', []],
  ])("a planted case: %s", (_name, text, rules) => {
    expect(lintHits([{ path: "sync/planted.tsx", text }]).map((h) => h.rule)).toEqual(rules);
  });

  test("tests and their helpers are not linted, everything else is", () => {
    const text = "const x: any = 1;";
    const paths = ["sync/a.test.ts", "kit/b.test.tsx", "sdk/testing/fake.ts", "sync/a.ts", "app/entry.tsx", "x.ts"];
    expect(lintHits(paths.map((path) => ({ path, text }))).map((h) => h.file)).toEqual([
      "sync/a.ts",
      "app/entry.tsx",
      "x.ts",
    ]);
  });
});
