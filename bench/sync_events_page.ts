// What the sync-events benchmark runs: the global sync store as the page
// builds it, fed through its event listener.
export { batch, createRoot } from "solid-js";
export { createGlobalSync } from "../web/sync/global-sync";
export { cacheIndexOf } from "../web/sync/cache";
