export * from "./client";
export * from "./encode";
export * from "./engine";
export * from "./errors";
export * from "./operations";
export * from "./sse";
