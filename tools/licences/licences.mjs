// The licence list of what the program carries: each bundled npm package with
// the licence and notice files it ships, each file taken from a Debian
// package with that package's copyright file. What a package does not ship
// itself (a licence file, a copyright line) may be kept in tools/licences/kept/
// under its name; anything else missing is an error naming the package.
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";

const LICENCE_FILE = /^(licen[cs]e|copying|notice)([.-][^/]*)?$/i;
const COPYRIGHT_LINE = /^[\s`*#-]*(copyright\b|\(c\)|©)/im;

const read = (file) => readFileSync(file, "utf8").replace(/\s+$/, "");

/** One npm package's entry, or `{ error }` saying what it lacks. */
export function npmEntry({ name, dir }, { source, kept }) {
  const manifest = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  const keptDir = join(kept, name);
  let texts = readdirSync(dir)
    .filter((file) => LICENCE_FILE.test(file))
    .sort()
    .map((file) => read(join(dir, file)));
  if (texts.length === 0 && existsSync(join(keptDir, "LICENSE"))) texts = [read(join(keptDir, "LICENSE"))];
  if (texts.length === 0) {
    return { error: `${name}: no licence text (no LICENSE, LICENCE, COPYING or NOTICE file in its package)` };
  }
  // The MIT and font licences bind to the copyright notice above them.
  const notices = existsSync(join(keptDir, "COPYRIGHT")) ? [read(join(keptDir, "COPYRIGHT"))] : [];
  if (notices.length === 0 && !texts.some((text) => COPYRIGHT_LINE.test(text))) {
    return { error: `${name}: no copyright line in its licence text` };
  }
  const licence = typeof manifest.license === "string" ? manifest.license : (manifest.license?.type ?? "see below");
  return {
    title: `${name} ${manifest.version} (${licence})`,
    texts: [...notices, ...texts],
    covers: [`${relative(source, dir)}/package.json`],
  };
}

/** The Debian packages owning `files`, one entry each with its copyright file. */
export function debianEntries(files) {
  if (files.length === 0) return [];
  const found = spawnSync("dpkg-query", ["-S", ...files], { encoding: "utf8" });
  const owner = new Map();
  for (const line of found.stdout.split("\n")) {
    const match = /^([^:\s,]+)(?::[^:\s,]+)?(?:, [^:]+)?: (\/.*)$/.exec(line);
    if (match) owner.set(match[2], match[1]);
  }
  const byPackage = new Map();
  const entries = [];
  for (const file of files) {
    const pkg = owner.get(file);
    if (!pkg) entries.push({ error: `${file}: bundled, but no Debian package owns it` });
    else byPackage.set(pkg, [...(byPackage.get(pkg) ?? []), file]);
  }
  for (const [pkg, owned] of byPackage) {
    const copyright = `/usr/share/doc/${pkg}/copyright`;
    if (!existsSync(copyright)) {
      entries.push({ error: `${pkg}: no licence text (${copyright} is missing)` });
      continue;
    }
    const version = spawnSync("dpkg-query", ["-W", "-f=${Version}", pkg], { encoding: "utf8" }).stdout;
    entries.push({
      title: `${pkg} ${version} (Debian package; its copyright file)`,
      texts: [read(copyright)],
      covers: owned.map((file) => file.slice(1)),
    });
  }
  return entries;
}

/** The licence list: the hand-kept head, then each entry with its texts in full. */
export function render(head, entries) {
  const sorted = [...entries].sort((a, b) => (a.title < b.title ? -1 : a.title > b.title ? 1 : 0));
  const rule = "=".repeat(79);
  const body = sorted.map((entry) => [rule, entry.title, "", ...entry.texts.flatMap((t) => [t, ""])].join("\n"));
  return `${head.replace(/\s+$/, "")}\n\n\n${body.join("\n")}`;
}

/** The `Files:` patterns of a machine-readable copyright file, the catch-all `*` left out. */
export function filesPatterns(copyright) {
  const patterns = [];
  for (const stanza of copyright.split(/\n\s*\n/)) {
    const match = /^Files:(.*(?:\n[ \t].*)*)/m.exec(stanza);
    if (!match) continue;
    for (const pattern of match[1].split(/\s+/)) if (pattern && pattern !== "*") patterns.push(pattern);
  }
  return patterns;
}

const globToRegExp = (glob) =>
  new RegExp(
    `^${glob
      .replace(/[.+^${}()|[\]\\]/g, "\\$&")
      .replace(/\*/g, ".*")
      .replace(/\?/g, ".")}$`,
  );

/** The covered paths (`{ name, path }`) that no `Files:` pattern of `copyright` matches. */
export function uncovered(copyright, covered) {
  const patterns = filesPatterns(copyright).map(globToRegExp);
  return covered.filter(({ path }) => !patterns.some((pattern) => pattern.test(path)));
}
