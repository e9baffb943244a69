#!/usr/bin/env node
// Writes the licence list shipped as open-source-licenses.txt and, beside it,
// what each entry covers (a path per line, tab, its name), which the package
// test holds the Debian copyright file to. Fails naming every package whose
// licence text or copyright line is missing.
//   generate.mjs --source DIR --bundled LIST.json --head FILE --out FILE --covers FILE [--compiled-in FILE]...
import { readFileSync, writeFileSync } from "node:fs";
import { parseArgs } from "node:util";
import { debianEntries, npmEntry, render } from "./licences.mjs";

const { values: args } = parseArgs({
  options: {
    source: { type: "string" },
    bundled: { type: "string" },
    head: { type: "string" },
    out: { type: "string" },
    covers: { type: "string" },
    "compiled-in": { type: "string", multiple: true, default: [] },
  },
});
const kept = new URL("kept", import.meta.url).pathname;
const bundled = JSON.parse(readFileSync(args.bundled, "utf8"));
const entries = [
  ...bundled.packages.map((pkg) => npmEntry(pkg, { source: args.source, kept })),
  // Header-only C++ libraries: their code is compiled into the host.
  ...debianEntries([...bundled.files, ...args["compiled-in"]]),
];
const errors = entries.filter((entry) => entry.error).map((entry) => entry.error);
if (errors.length > 0) {
  console.error(`The licence list is incomplete:\n  ${errors.join("\n  ")}`);
  process.exit(1);
}
writeFileSync(args.out, render(readFileSync(args.head, "utf8"), entries));
const name = (entry) => entry.title.split(" ")[0];
writeFileSync(args.covers, entries.flatMap((e) => e.covers.map((path) => `${path}\t${name(e)}\n`)).join(""));
