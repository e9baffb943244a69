// What the event-stream benchmark injects into the real page (bundled by esbuild).
export { batch } from "solid-js";
export { createStore } from "solid-js/store";
export { createSdkForServer } from "../web/sdk/client";
export { nativeFetch } from "../web/shell/plugins/http";
export { createEmitter } from "../web/sync/emitter";
export { startEventStream } from "../web/sync/event-stream";
export { applyDirectoryEvent } from "../web/sync/reducers";
export { emptyDirectoryStore } from "../web/sync/types";
export { readEvents } from "./stream_floor";
