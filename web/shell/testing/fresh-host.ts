import { afterEach, beforeEach, vi } from "vitest";
import { resetStorages } from "../persist/lifecycle";
import { resetStores } from "../persist/store";
import { installFakeHost, type FakeHost } from "./fake-host";

/**
 * Gives each test of the file a new fake host with empty stores and fake
 * timers, handed to `take`; `cleanup` runs after each test, before the real
 * timers come back.
 */
export function freshHostEachTest(take: (host: FakeHost) => void, cleanup?: () => void): void {
  beforeEach(() => {
    vi.useFakeTimers();
    take(installFakeHost());
    resetStores();
    resetStorages();
  });
  afterEach(() => {
    cleanup?.();
    vi.useRealTimers();
  });
}
