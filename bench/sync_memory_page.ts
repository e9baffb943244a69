// What the directory-store memory benchmark runs: a directory store filled
// the way message pages fill it, and the size estimate that bounds it.
export { createStore, reconcile } from "solid-js/store";
export { pickSessionByteEvictions, sessionSize, BYTES_PER_DIRECTORY } from "../web/sync/cache";
export { emptyDirectoryStore } from "../web/sync/types";
