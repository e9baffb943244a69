// Starts a `GlobalSync` over the fake SDK inside its own reactive root, with
// a clock the test moves; and small helpers to wait and to stand for a component.
import { createRoot, getOwner, runWithOwner, type Owner } from "solid-js";
import { storageFor } from "../../shell/persist/lifecycle";
import { createGlobalSync, type GlobalSync } from "../global-sync";
import { answerBootstraps, fakeSDK, type FakeSDK } from "./fake-sdk";

export const clock = { now: 1_000_000_000 };
const disposers: (() => void)[] = [];

/** Disposes every root started since the last call. */
export function disposeAll(): void {
  for (const d of disposers.splice(0)) d();
  clock.now = 1_000_000_000;
}

/** Lets fetches, answers and zero-length timers run. */
export async function idle(rounds = 12): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

/** Texts as the translator gives them: the key, then its parameters. */
export const t = (key: string, params?: Record<string, unknown>) => (params ? `${key}${JSON.stringify(params)}` : key);

export function startGlobalSync(configure: (sdk: FakeSDK) => void = () => undefined) {
  const sdk = fakeSDK();
  answerBootstraps(sdk.sidecar);
  configure(sdk);
  let sync!: GlobalSync;
  let owner!: Owner;
  const dispose = createRoot((d) => {
    owner = getOwner()!;
    sync = createGlobalSync({ sdk, storage: { storage: storageFor }, t, now: () => clock.now });
    return d;
  });
  disposers.push(dispose);
  return { sdk, sync, dispose, owner };
}

/** A reactive owner standing for a component below `parent`. */
export function component(parent: Owner) {
  let owner!: Owner;
  const dispose = createRoot((d) => {
    owner = getOwner()!;
    return d;
  }, parent);
  return { run: <T>(fn: () => T) => runWithOwner(owner, fn) as T, dispose, owner };
}
