import type { Plugin } from "vite";

/** Writes the packages and outside files a build bundled to `output` (JSON), when given. */
export function bundledPackages(options: { output: string | undefined }): Plugin;
