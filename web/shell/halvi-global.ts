// The page global `window.__HALVI__`: the host writes `updaterEnabled` and
// `wsl` before any page script (and `automation` under the system tests'
// WebDriver); the page adds `deepLinks`, and `flushBeforeUnload`, which the
// host awaits before it lets the page reload. Under the system tests the
// page also has `window.__halviTest`, reached through `testHook`.

export interface HalviGlobal {
  updaterEnabled?: boolean;
  wsl?: boolean;
  automation?: boolean;
  deepLinks?: string[];
  /** Saves every store; answers whether everything was saved. */
  flushBeforeUnload?: () => Promise<boolean>;
}

/** What the system tests read from the page (app/test-hooks.ts makes it); each floor adds its own members. */
export type TestHook = Record<string, unknown>;

declare global {
  interface Window {
    __HALVI__?: HalviGlobal;
    __halviTest?: TestHook;
  }
}

/** The page's test hook, present only while the host runs under the system tests' WebDriver. */
export function testHook(): TestHook | undefined {
  return window.__halviTest;
}

/** The page global, created when the host has not defined it. */
export function halviGlobal(): HalviGlobal {
  window.__HALVI__ ??= {};
  return window.__HALVI__;
}
