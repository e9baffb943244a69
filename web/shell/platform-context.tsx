// The `Platform` context: the platform object for every screen below the entry.
import { createContext, useContext, type JSX } from "solid-js";
import type { Platform } from "./platform";

const PlatformContext = createContext<Platform>();

export function PlatformProvider(props: { value: Platform; children?: JSX.Element }): JSX.Element {
  return <PlatformContext.Provider value={props.value}>{props.children}</PlatformContext.Provider>;
}

export function usePlatform(): Platform {
  const platform = useContext(PlatformContext);
  if (!platform) throw new Error("Platform context must be used within a context provider");
  return platform;
}
