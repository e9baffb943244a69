// Random ids: a version-4 UUID where the webview can make one safely.
export function uuid(): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function" && globalThis.isSecureContext)
      return crypto.randomUUID();
  } catch {
    // Fall through to the shorter id.
  }
  return Math.random().toString(16).slice(2);
}
