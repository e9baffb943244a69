import { existsSync, readFileSync } from "node:fs";
import { defineConfig } from "vite";
import solid from "vite-plugin-solid";
import tailwindcss from "@tailwindcss/vite";
import { bundledPackages } from "../tools/licences/bundled.mjs";

// Identity and version come from the same file the host compiles in.
const app = JSON.parse(readFileSync(new URL("../config/app.json", import.meta.url), "utf8"));

// Hack has no npm package; Debian's fonts-hack ships it as WOFF2 (scripts/bootstrap installs it).
const HACK_FONTS = "/usr/share/fonts-hack/woff2";
if (!existsSync(`${HACK_FONTS}/hack-regular.woff2`))
  throw new Error(`The Hack font is missing from ${HACK_FONTS}: run scripts/bootstrap (Debian package fonts-hack)`);

export default defineConfig({
  // The embedded build lists what it bundled, for the licence list.
  plugins: [solid(), tailwindcss(), bundledPackages({ output: process.env.HALVI_BUNDLED_LIST })],
  // Every JSON file is its text, parsed: in the web view an object literal of
  // a dictionary's thousand keys took some 20 ms to evaluate, JSON.parse of
  // the same text about 1 ms.
  json: { stringify: true, namedExports: false },
  resolve: { alias: { "@fonts-hack": HACK_FONTS } },
  define: {
    __APP_VERSION__: JSON.stringify(app.version),
    __APP_NAME__: JSON.stringify(app.productName),
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true, fs: { allow: [".", HACK_FONTS] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    rollupOptions: {
      output: {
        // One chunk per locale, holding all of its dictionary files, fetched only
        // when that locale is wanted; English stays in the start-up bundle.
        manualChunks(id) {
          const locale = /\/i18n\/dictionaries\/([^/]+)\/[^/]+\.json$/.exec(id)?.[1];
          return locale && locale !== "en" ? `locale-${locale}` : undefined;
        },
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["**/*.test.{ts,tsx}"],
    exclude: ["node_modules/**", "dist/**", "system/**"],
  },
});
