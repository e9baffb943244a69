// What the page-side benchmarks share: a bundle of page code to inject into
// the real window, and a stand-in sidecar of their own whose credentials the
// page knows (user "halvi", password "bench").
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { join } from "node:path";
import { BUILD, freePort } from "../tools/e2e/harness.mjs";

const require = createRequire(new URL("../web/package.json", import.meta.url));
const esbuild = require("esbuild");
const STANDIN = join(BUILD, "sidecars", "halvi-cli-x86_64-unknown-linux-gnu");

/** The script that defines `window[globalName]` with the exports of `entry` (a path beside the caller). */
export function pageBundle(entry, globalName) {
  return (
    esbuild.buildSync({
      entryPoints: [entry],
      bundle: true,
      format: "iife",
      globalName,
      write: false,
      target: "es2022",
      // Page code beside the benchmarks finds the interface's packages.
      nodePaths: [new URL("../web/node_modules", import.meta.url).pathname],
    }).outputFiles[0].text + `\nwindow.${globalName} = ${globalName};`
  );
}

/** Starts a stand-in with `home` as its HOME; answers its URL and a stop function. */
export async function benchStandin(home) {
  const port = await freePort();
  const standin = spawn(STANDIN, ["serve", "--hostname", "127.0.0.1", "--port", String(port)], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      OSTRAPOD_SERVER_USERNAME: "halvi",
      OSTRAPOD_SERVER_PASSWORD: "bench",
      STANDIN_MIGRATION: "never",
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((resolve) => standin.stdout.on("data", (d) => String(d).includes("listening on") && resolve()));
  return { url: `http://127.0.0.1:${port}`, stop: () => standin.kill("SIGTERM") };
}
