// The page global `window.__HALVI__`: the host writes `updaterEnabled` and
// `wsl` before any page script; the page adds `deepLinks`.

export interface HalviGlobal {
  updaterEnabled?: boolean;
  wsl?: boolean;
  deepLinks?: string[];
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
