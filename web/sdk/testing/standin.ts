// Starts the built stand-in sidecar for tests that talk to a real server.
// Node only (vitest files that use it run in the node environment).
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:net";
import { fileURLToPath } from "node:url";

const BUILD = process.env.HALVI_BUILD_DIR ?? fileURLToPath(new URL("../../../build", import.meta.url));
export const STANDIN = `${BUILD}/sidecars/halvi-cli-x86_64-unknown-linux-gnu`;

export interface RunningStandin {
  url: string;
  username: string;
  password: string;
  stop(): Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, "127.0.0.1", () => {
      const address = srv.address();
      srv.close(() => (typeof address === "object" && address ? resolve(address.port) : reject(new Error("no port"))));
    });
    srv.on("error", reject);
  });
}

export async function startStandin(env: Record<string, string> = {}, password = "standin-pw"): Promise<RunningStandin> {
  if (!existsSync(STANDIN)) throw new Error(`no stand-in sidecar at ${STANDIN}: build it first (make build)`);
  const port = await freePort();
  const child: ChildProcess = spawn(STANDIN, ["serve", "--hostname", "127.0.0.1", "--port", String(port)], {
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: process.env.HOME ?? "/tmp",
      OSTRAPOD_SERVER_USERNAME: "halvi",
      OSTRAPOD_SERVER_PASSWORD: password,
      STANDIN_MIGRATION: "never",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const url = `http://127.0.0.1:${port}`;
  await new Promise<void>((resolve, reject) => {
    let out = "";
    const onData = (d: Buffer) => {
      out += String(d);
      if (out.includes(`listening on ${url}`)) resolve();
    };
    child.stdout!.on("data", onData);
    child.once("exit", (code) => reject(new Error(`stand-in ended with ${code}: ${out}`)));
  });
  return {
    url,
    username: "halvi",
    password,
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      }),
  };
}
