// What a web build put in its output, by where it came from: the npm packages
// whose code, styles or files are in the bundle (not every package installed:
// modules Rollup dropped do not count), and the files taken from outside the
// project and node_modules (Debian's fonts). The licence list is made from it.
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, isAbsolute, join, relative, resolve, sep } from "node:path";

// Code Vite writes into the bundle itself, under ids of no file.
const VITE_VIRTUAL = /^\0?vite\//;

/**
 * Where one bundled file came from: `{ package, dir }` for a file inside an npm
 * package (the innermost one when packages nest), `{ file }` for one from
 * outside the project, nothing for the project's own. Throws on a module of
 * no file that is not Vite's own.
 */
export function originOf(id, { root, vite }) {
  const path = id.replace(/[?#].*$/, "");
  if (VITE_VIRTUAL.test(path)) return { package: "vite", dir: vite };
  if (path.startsWith("\0") || !isAbsolute(path))
    throw new Error(`A bundled module of unknown origin: ${JSON.stringify(id)}`);
  const at = path.lastIndexOf(`${sep}node_modules${sep}`);
  if (at >= 0) {
    const parts = path.slice(at + "/node_modules/".length).split(sep);
    const name = parts[0].startsWith("@") ? `${parts[0]}/${parts[1]}` : parts[0];
    return { package: name, dir: join(path.slice(0, at), "node_modules", name) };
  }
  const inside = relative(root, path);
  if (!inside.startsWith("..") && !isAbsolute(inside)) return undefined;
  return { file: path };
}

/** The files a generated bundle holds, as absolute paths or virtual ids. */
export function bundledFiles(bundle, watchFiles, root) {
  const files = new Set();
  for (const item of Object.values(bundle)) {
    if (item.type === "chunk") {
      for (const [id, module] of Object.entries(item.modules)) if (module.renderedLength > 0) files.add(id);
    } else {
      for (const name of item.originalFileNames ?? []) files.add(resolve(root, name));
    }
  }
  // Style sheets imported from style sheets are inlined by the CSS pipeline,
  // which reports them only as files the build depends on.
  for (const file of watchFiles) if (/\.css$/.test(file)) files.add(file);
  return [...files];
}

/**
 * The Vite plugin: after each build it writes `output` (JSON: the bundled
 * packages by name with their folders, and the outside files), when given.
 */
export function bundledPackages({ output }) {
  let root;
  return {
    name: "halvi-bundled-packages",
    apply: "build",
    configResolved(config) {
      root = config.root;
    },
    generateBundle(_options, bundle) {
      if (!output) return;
      const vite = dirname(createRequire(join(root, "package.json")).resolve("vite/package.json"));
      const packages = new Map();
      const files = new Set();
      for (const id of bundledFiles(bundle, this.getWatchFiles(), root)) {
        const origin = originOf(id, { root, vite });
        if (origin?.package) packages.set(origin.package, origin.dir);
        else if (origin?.file) files.add(origin.file);
      }
      const list = {
        packages: [...packages].map(([name, dir]) => ({ name, dir })).sort((a, b) => (a.name < b.name ? -1 : 1)),
        files: [...files].sort(),
      };
      mkdirSync(dirname(output), { recursive: true });
      writeFileSync(output, `${JSON.stringify(list, null, 2)}\n`);
    },
  };
}
