// @vitest-environment node
// The folders of the interface are floors: a module imports only from its own
// floor or the ones below it, so that a low piece never drags in the screens
// or the entry, and the folder graph has no cycle.
import { posix } from "node:path";
import { describe, expect, test } from "vitest";
import { filesOf, type SourceFile } from "./source-files";

/** Bottom first; docs/architecture.md describes each floor. */
const FLOORS = ["shell", "i18n", "kit", "sdk", "server", "sync", "contexts", "dialogs", "screens", "app"];

interface Violation {
  file: string;
  specifier: string;
  problem: string;
}

const SOURCE = /\.(ts|tsx)$/;
const TEST = /\.test\.(ts|tsx)$/;
const SPECIFIER = [
  /\b(?:import|export)\b[^'"`;]*?\bfrom\s*["']([^"']+)["']/g, // import x from, export { x } from, import type
  /\bimport\s*["']([^"']+)["']/g, // side-effect import
  /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g, // dynamic import
];

/** The module specifiers a source names, comments left out. */
function importSpecifiers(text: string): string[] {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
  return SPECIFIER.flatMap((pattern) => [...code.matchAll(pattern)].map((m) => m[1]!));
}

/** Every import outside tests that points to a higher floor, or from or to a folder that is on no floor. */
function floorViolations(files: SourceFile[], floors: readonly string[] = FLOORS): Violation[] {
  const level = (folder: string) => floors.indexOf(folder);
  const found: Violation[] = [];
  for (const file of files) {
    if (!SOURCE.test(file.path) || TEST.test(file.path) || !file.path.includes("/")) continue;
    const from = file.path.split("/")[0]!;
    if (level(from) < 0) {
      found.push({ file: file.path, specifier: "", problem: `folder ${from}/ is on no floor` });
      continue;
    }
    for (const specifier of importSpecifiers(file.text)) {
      if (!specifier.startsWith(".")) continue; // a package
      const target = posix.normalize(posix.join(posix.dirname(file.path), specifier));
      if (!target.includes("/") || target.startsWith("../")) continue; // a file of the package root, or outside it
      const to = target.split("/")[0]!;
      if (level(to) < 0) found.push({ file: file.path, specifier, problem: `folder ${to}/ is on no floor` });
      else if (level(to) > level(from)) found.push({ file: file.path, specifier, problem: `${from}/ imports ${to}/` });
    }
  }
  return found;
}

describe("floors", () => {
  test("no module imports from a floor above its own", () => {
    const files = filesOf("", (name) => SOURCE.test(name));
    expect(files.length).toBeGreaterThan(100);
    for (const floor of FLOORS) expect(files.some((f) => f.path.startsWith(`${floor}/`))).toBe(true);
    expect(floorViolations(files)).toEqual([]);
  });

  test("reads every kind of specifier and leaves comments out", () => {
    const text = [
      'import { a } from "../a";',
      'import type { B } from "../b";',
      "import {\n  c,\n  d,\n} from '../c';",
      'export { e } from "./e";',
      'export * from "../f";',
      'import "./g.css";',
      'const h = lazy(() => import("../h"));',
      '// import { z } from "../commented";',
      '/* export { y } from "../blocked"; */',
      'const url = "https://example.invalid/from";',
    ].join("\n");
    expect(importSpecifiers(text)).toEqual(["../a", "../b", "../c", "./e", "../f", "./g.css", "../h"]);
  });

  // A planted tree: only the marked imports may be reported.
  const planted: SourceFile[] = [
    { path: "kit/button.tsx", text: 'import { x } from "../shell/ipc";\nimport { y } from "./icon";' },
    { path: "kit/dialog.tsx", text: 'import { useServer } from "../server/server";' }, // up
    { path: "kit/deep/list.tsx", text: 'export { s } from "../../screens/home";' }, // up, re-export
    { path: "kit/lazy.tsx", text: 'const Home = lazy(() => import("../app/home"));' }, // up, dynamic
    { path: "contexts/layout.tsx", text: 'import { f } from "solid-js";\nimport { g } from "../sync/sync";' },
    { path: "contexts/layout.test.tsx", text: 'import { AppInterface } from "../app/app";' }, // tests may
    { path: "app/app.tsx", text: 'import { Home } from "../screens/home";\nimport "./app.css";' },
    { path: "widgets/chart.tsx", text: 'import { z } from "../kit/icon";' }, // no floor
    { path: "shell/ipc.ts", text: 'import { w } from "../widgets/chart";' }, // no floor
    { path: "vite.config.ts", text: 'import app from "../config/app.json";' },
  ];

  test("reports each upward import of a planted tree and nothing else", () => {
    expect(floorViolations(planted)).toEqual([
      { file: "kit/dialog.tsx", specifier: "../server/server", problem: "kit/ imports server/" },
      { file: "kit/deep/list.tsx", specifier: "../../screens/home", problem: "kit/ imports screens/" },
      { file: "kit/lazy.tsx", specifier: "../app/home", problem: "kit/ imports app/" },
      { file: "widgets/chart.tsx", specifier: "", problem: "folder widgets/ is on no floor" },
      { file: "shell/ipc.ts", specifier: "../widgets/chart", problem: "folder widgets/ is on no floor" },
    ]);
  });

  test("the order decides: swapped floors turn the same import upward", () => {
    const files = [{ path: "i18n/language.tsx", text: 'import { createSimpleContext } from "../kit/context";' }];
    expect(floorViolations(files)).toEqual([
      { file: "i18n/language.tsx", specifier: "../kit/context", problem: "i18n/ imports kit/" },
    ]);
    expect(floorViolations(files, ["shell", "kit", "i18n"])).toEqual([]);
  });
});
