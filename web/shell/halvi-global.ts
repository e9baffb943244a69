// The page global `window.__HALVI__`: the host writes `updaterEnabled` and
// `wsl` before any page script (and `automation` under the system tests'
// WebDriver); the page adds `deepLinks`, and `flushBeforeUnload`, which the
// host awaits before it lets the page reload.

export interface HalviGlobal {
  updaterEnabled?: boolean;
  wsl?: boolean;
  automation?: boolean;
  deepLinks?: string[];
  /** Saves every store; answers whether everything was saved. */
  flushBeforeUnload?: () => Promise<boolean>;
}

declare global {
  interface Window {
    __HALVI__?: HalviGlobal;
  }
}

/** The page global, created when the host has not defined it. */
export function halviGlobal(): HalviGlobal {
  window.__HALVI__ ??= {};
  return window.__HALVI__;
}
