// Shared fixtures of the server list's tests.
import type { ServerEntry } from "../entry";

/** The local sidecar as the desktop entry passes it. */
export const LOCAL_SERVER: ServerEntry = {
  type: "sidecar",
  variant: "base",
  displayName: "Local Server",
  http: { url: "http://127.0.0.1:4096", username: "halvi", password: "per-start" },
};
