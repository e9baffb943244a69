// Which store file a key lives in.

export const DEFAULT_STORE = "default.dat";
// Named by the host, whose store migration knows this file.
export { GLOBAL_STORE } from "../bindings";

/** 32-bit FNV-1a over the UTF-16 code units, in base 36; undefined for "". */
export function checksum(text: string): string | undefined {
  if (!text) return undefined;
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619);
  }
  return (hash >>> 0).toString(36);
}

/** The workspace store of a project directory. */
export function workspaceStorage(directory: unknown): string {
  const text = typeof directory === "string" ? directory : "";
  const head = text ? text.slice(0, 12) : "workspace";
  const name = head.replace(/[^A-Za-z0-9._-]/g, "-");
  return `ostrapod.workspace.${name}.${checksum(text) ?? "0"}.dat`;
}
