// What the directory-store memory benchmark runs: a directory store filled
// the way message pages fill it, and the size estimate that bounds it.
export { batch } from "solid-js";
export { createStore, reconcile } from "solid-js/store";
export {
  cacheIndexOf,
  pickSessionByteEvictions,
  sessionSize,
  BYTES_PER_DIRECTORY,
  MEMORY_PER_ESTIMATED_BYTE,
} from "../web/sync/cache";
export { emptyDirectoryStore } from "../web/sync/types";
