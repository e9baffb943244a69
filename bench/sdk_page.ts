// What the client benchmark injects into the real page (bundled by esbuild).
export { createSdkForServer } from "../web/sdk/client";
export { OPERATIONS } from "../web/sdk/operations";
export { nativeFetch } from "../web/shell/plugins/http";
export { readEvents } from "./stream_floor";
