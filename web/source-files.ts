// The package's own files, read by the tests that check the tree as a whole.
import { readdirSync, readFileSync } from "node:fs";
import { posix } from "node:path";
import { fileURLToPath } from "node:url";

export interface SourceFile {
  /** Relative to web/, with forward slashes. */
  path: string;
  text: string;
}

const WEB = fileURLToPath(new URL(".", import.meta.url));
const SKIPPED = new Set(["node_modules", "dist", "public"]);

/** Every file under `folder` (relative to web/) whose name `wanted` takes; installed and built folders skipped. */
export function filesOf(folder: string, wanted: (name: string) => boolean): SourceFile[] {
  return readdirSync(posix.join(WEB, folder), { withFileTypes: true }).flatMap((entry) => {
    const path = folder ? `${folder}/${entry.name}` : entry.name;
    if (entry.isDirectory()) return SKIPPED.has(entry.name) ? [] : filesOf(path, wanted);
    return wanted(entry.name) ? [{ path, text: readFileSync(posix.join(WEB, path), "utf8") }] : [];
  });
}
