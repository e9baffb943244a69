// The licence list from a build: a small Vite project bundled with the
// plugin, packages with and without their notices, and the copyright file's
// coverage with a package left out of it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, test } from "node:test";
import { pathToFileURL } from "node:url";
import { bundledPackages } from "./bundled.mjs";
import { debianEntries, npmEntry, uncovered } from "./licences.mjs";

const HERE = dirname(new URL(import.meta.url).pathname);
const SRC = join(HERE, "../..");
const work = mkdtempSync(join(tmpdir(), "halvi-licences-"));
after(() => rmSync(work, { recursive: true, force: true }));

/** Writes `files` (path → text) under `root`. */
function tree(root, files) {
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}
const manifest = (name, extra = {}) => JSON.stringify({ name, version: "1.0.0", license: "MIT", ...extra });
const MIT = (holder) => `MIT License\n\nCopyright (c) 2024 ${holder}\n\nPermission is hereby granted…\n`;

test("the plugin lists the packages whose code, styles and files are in the bundle, and nothing else", async () => {
  const root = tree(join(work, "project"), {
    "index.html": `<script type="module" src="./main.js"></script>`,
    "main.js": [
      `import { used } from "used";`,
      `import { dropped } from "dropped";`,
      `import font from "fonts/files/a.woff2?url";`,
      `import outside from "${join(work, "outside/b.woff2")}?url";`,
      `import "./style.css";`,
      `document.title = used() + font + outside;`,
    ].join("\n"),
    // A file a style sheet refers to is an asset of the bundle, no module.
    "style.css": `@import "styles/base.css";\nbody { background: url("./node_modules/images/grain.png"); }\n`,
    // `used` brings a package nested in its own node_modules.
    "node_modules/used/package.json": manifest("used", { module: "index.js" }),
    "node_modules/used/index.js": `import { inner } from "inner";\nexport const used = () => inner + 1;\n`,
    "node_modules/used/node_modules/inner/package.json": manifest("inner", { module: "index.js" }),
    "node_modules/used/node_modules/inner/index.js": `export const inner = Math.random();\n`,
    // Imported, but nothing of it is used: Rollup drops it.
    "node_modules/dropped/package.json": manifest("dropped", { module: "index.js", sideEffects: false }),
    "node_modules/dropped/index.js": `export const dropped = () => 2;\n`,
    "node_modules/fonts/package.json": manifest("fonts"),
    "node_modules/fonts/files/a.woff2": "font a",
    "node_modules/styles/package.json": manifest("styles"),
    "node_modules/styles/base.css": `html { margin: 0; }\n`,
    "node_modules/images/package.json": manifest("images"),
    "node_modules/images/grain.png": "not quite a picture",
    // Installed, never imported.
    "node_modules/unused/package.json": manifest("unused"),
  });
  tree(work, { "outside/b.woff2": "font b" });
  const require = createRequire(join(SRC, "web/package.json"));
  // The project's own Vite, whose module loader the bundle carries.
  symlinkSync(dirname(require.resolve("vite/package.json")), join(root, "node_modules/vite"));
  const { build } = await import(pathToFileURL(require.resolve("vite")).href);
  const output = join(work, "bundled.json");
  await build({
    root,
    configFile: false,
    logLevel: "silent",
    plugins: [bundledPackages({ output })],
    build: { outDir: join(work, "dist"), assetsInlineLimit: 0, modulePreload: { polyfill: true } },
  });
  const list = JSON.parse(readFileSync(output, "utf8"));
  assert.deepEqual(
    list.packages.map((p) => [p.name, p.dir]),
    [
      ["fonts", join(root, "node_modules/fonts")],
      ["images", join(root, "node_modules/images")],
      ["inner", join(root, "node_modules/used/node_modules/inner")],
      ["styles", join(root, "node_modules/styles")],
      ["used", join(root, "node_modules/used")],
      // Its module loader, written into the bundle by Vite itself.
      ["vite", dirname(require.resolve("vite/package.json"))],
    ],
  );
  assert.deepEqual(list.files, [join(work, "outside/b.woff2")]);
});

test("each package brings its licence and notice files; what it lacks fails naming it", async (t) => {
  const nm = tree(join(work, "entries"), {
    "node_modules/plain/package.json": manifest("plain"),
    "node_modules/plain/LICENSE": MIT("Plain Author"),
    "node_modules/noticed/package.json": manifest("noticed", { license: { type: "Apache-2.0" } }),
    "node_modules/noticed/LICENSE.md": "Apache License 2.0\n\nCopyright 2020 Noticed Inc.\n",
    "node_modules/noticed/NOTICE.txt": "Parts from elsewhere.\n",
    "node_modules/noticed/README.md": "not a licence\n",
    "node_modules/bare/package.json": manifest("bare"),
    "node_modules/bare/README.md": "MIT\n",
    "node_modules/kept-text/package.json": manifest("kept-text"),
    "node_modules/@fonts/nameless/package.json": manifest("@fonts/nameless", { license: "OFL-1.1" }),
    "node_modules/@fonts/nameless/LICENSE": "SIL OPEN FONT LICENSE Version 1.1\n\nPermission is hereby granted…\n",
    "node_modules/@fonts/unnamed/package.json": manifest("@fonts/unnamed", { license: "OFL-1.1" }),
    "node_modules/@fonts/unnamed/LICENSE": "SIL OPEN FONT LICENSE Version 1.1\n",
    "kept/kept-text/LICENSE": MIT("Kept Author"),
    "kept/@fonts/nameless/COPYRIGHT": "Copyright 2021 Font Maker",
  });
  const options = { source: nm, kept: join(nm, "kept") };
  const entry = (name) => npmEntry({ name, dir: join(nm, "node_modules", name) }, options);
  const cases = [
    { name: "plain", title: "plain 1.0.0 (MIT)", texts: [MIT("Plain Author").trimEnd()] },
    {
      name: "noticed",
      title: "noticed 1.0.0 (Apache-2.0)",
      texts: ["Apache License 2.0\n\nCopyright 2020 Noticed Inc.", "Parts from elsewhere."],
    },
    { name: "bare", error: "bare: no licence text (no LICENSE, LICENCE, COPYING or NOTICE file in its package)" },
    { name: "kept-text", title: "kept-text 1.0.0 (MIT)", texts: [MIT("Kept Author").trimEnd()] },
    {
      name: "@fonts/nameless",
      title: "@fonts/nameless 1.0.0 (OFL-1.1)",
      texts: ["Copyright 2021 Font Maker", "SIL OPEN FONT LICENSE Version 1.1\n\nPermission is hereby granted…"],
    },
    { name: "@fonts/unnamed", error: "@fonts/unnamed: no copyright line in its licence text" },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const got = entry(c.name);
      if (c.error) assert.deepEqual(got, { error: c.error });
      else assert.deepEqual(got, { title: c.title, texts: c.texts, covers: [`node_modules/${c.name}/package.json`] });
    });
  }

  await t.test("the build step fails naming every package lacking a notice", () => {
    const bundled = join(nm, "bundled.json");
    const packages = ["plain", "bare", "@fonts/unnamed"].map((name) => ({ name, dir: join(nm, "node_modules", name) }));
    writeFileSync(bundled, JSON.stringify({ packages, files: [] }));
    const out = join(nm, "out.txt");
    const run = spawnSync(
      process.execPath,
      [
        join(HERE, "generate.mjs"),
        "--source",
        nm,
        "--bundled",
        bundled,
        "--head",
        join(HERE, "head.txt"),
        "--out",
        out,
        "--covers",
        join(nm, "covers.txt"),
      ],
      { encoding: "utf8" },
    );
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^ {2}bare: no licence text/m);
    assert.match(run.stderr, /^ {2}@fonts\/unnamed: no copyright line/m);
    assert.doesNotMatch(run.stderr, /plain/);
  });
});

test("a file from outside node_modules is listed under the Debian package owning it, or fails", () => {
  const ours = join(HERE, "licences.mjs");
  const entries = debianEntries(["/usr/share/doc/dpkg/copyright", ours]);
  const owned = entries.find((e) => e.title);
  const stray = entries.find((e) => e.error);
  assert.match(owned.title, /^dpkg \S+ \(Debian package; its copyright file\)$/);
  assert.deepEqual(owned.covers, ["usr/share/doc/dpkg/copyright"]);
  assert.equal(owned.texts[0], readFileSync("/usr/share/doc/dpkg/copyright", "utf8").trimEnd());
  assert.deepEqual(stray, { error: `${ours}: bundled, but no Debian package owns it` });
});

test("the copyright file must cover every bundled package", async (t) => {
  const copyright = readFileSync(join(SRC, "packaging/copyright"), "utf8");
  const covered = [
    { name: "solid-js", path: "web/node_modules/solid-js/package.json" },
    { name: "fuzzysort", path: "web/node_modules/fuzzysort/package.json" },
    { name: "solid-prevent-scroll", path: "web/node_modules/solid-prevent-scroll/package.json" },
    { name: "fonts-hack", path: "usr/share/fonts-hack/woff2/hack-regular.woff2" },
    { name: "nlohmann-json3-dev", path: "usr/include/nlohmann/json.hpp" },
  ];
  await t.test("the shipped file covers them", () => assert.deepEqual(uncovered(copyright, covered), []));

  await t.test("a package whose stanza is gone is named, the catch-all stanza not counting", () => {
    const planted = copyright.replace(/\nFiles: web\/node_modules\/fuzzysort\/\*\n[^\n]*\n[^\n]*\n/, "\n");
    assert.notEqual(planted, copyright);
    assert.deepEqual(uncovered(planted, covered), [covered[1]]);
  });

  await t.test("a pattern on a continuation line of Files: counts", () => {
    const stanza = (files) =>
      `Files: *\nCopyright: us\nLicense: ours\n\nFiles: ${files}\nCopyright: x\nLicense: Expat\n`;
    const path = [{ name: "b", path: "web/node_modules/b/package.json" }];
    assert.deepEqual(uncovered(stanza("web/node_modules/a/*\n web/node_modules/b/*"), path), []);
    assert.deepEqual(uncovered(stanza("web/node_modules/a/*\nComment: web/node_modules/b/*"), path), path);
  });

  await t.test("the check's command names what is missing", () => {
    const dir = tree(join(work, "check"), {
      copyright: copyright.replace("web/node_modules/solid-prevent-scroll/*", ""),
      covers: covered.map((c) => `${c.path}\t${c.name}\n`).join(""),
    });
    const run = spawnSync(
      process.execPath,
      [join(HERE, "check-copyright.mjs"), join(dir, "copyright"), join(dir, "covers")],
      { encoding: "utf8" },
    );
    assert.equal(run.status, 1);
    assert.equal(
      run.stdout,
      `${join(dir, "copyright")} does not cover solid-prevent-scroll (web/node_modules/solid-prevent-scroll/package.json)\n`,
    );
  });
});
