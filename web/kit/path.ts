// File-name helpers that accept both "/" and "\" separators.

function segments(path: string): string[] {
  return path.replace(/[/\\]+$/, "").split(/[/\\]/);
}

export function getFilename(path: string): string {
  if (!path) return "";
  return segments(path).at(-1) ?? "";
}

export function getDirectory(path: string): string {
  if (!path) return "";
  return segments(path).slice(0, -1).join("/") + "/";
}

/** The file name cut to `max` characters, keeping its extension where that fits. */
export function getFilenameTruncated(path: string, max = 20): string {
  const name = Array.from(getFilename(path));
  if (name.length <= max) return name.join("");
  const dot = name.lastIndexOf(".");
  const extension = dot > 0 ? name.slice(dot).join("") : "";
  const keep = max - Array.from(extension).length - 1;
  if (keep > 0) return name.slice(0, keep).join("") + "…" + extension;
  return name.slice(0, Math.max(0, max - 1)).join("") + "…";
}
