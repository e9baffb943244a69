#!/usr/bin/env node
// Fails naming each bundled package that the machine-readable copyright file
// has no `Files:` stanza for.   check-copyright.mjs COPYRIGHT COVERS
import { readFileSync } from "node:fs";
import { uncovered } from "./licences.mjs";

const [copyrightFile, coversFile] = process.argv.slice(2);
const covered = readFileSync(coversFile, "utf8")
  .split("\n")
  .filter(Boolean)
  .map((line) => ({ path: line.split("\t")[0], name: line.split("\t")[1] }));
const missing = uncovered(readFileSync(copyrightFile, "utf8"), covered);
for (const { name, path } of missing) console.log(`${copyrightFile} does not cover ${name} (${path})`);
process.exit(missing.length > 0 ? 1 : 0);
