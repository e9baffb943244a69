import { cleanup, render, waitFor } from "@solidjs/testing-library";
import { createContext, createSignal, onMount, useContext, type JSX } from "solid-js";
import { afterEach, beforeEach, expect, test } from "vitest";
import { useLanguage } from "../i18n/language";
import { createPlatform } from "../shell/platform";
import { PlatformProvider } from "../shell/platform-context";
import { installFakeHost } from "../shell/testing/fake-host";
import { AppBaseProviders } from "./app";
import { ServerKey } from "./server-key";
import { ServerProvider, useServer } from "../server/server";

afterEach(cleanup);
beforeEach(() => installFakeHost().on("plugin:os|os_type", () => "linux"));

// A counter kept beside the base providers, above the server key.
const Counter = createContext<{ mounts: number }>();

test("changing the active server rebuilds what is below the server key and keeps the base providers", async () => {
  const [key, setKey] = createSignal("sidecar");
  let setActive: (key: string) => void = () => {};
  function Probe(): JSX.Element {
    const server = useServer();
    setActive = (k) => {
      setKey(k);
      server.setActive(k);
    };
    return null;
  }
  const languages = new Set<unknown>();
  const seen: { key: string; mounts: number }[] = [];
  function Below(): JSX.Element {
    const counter = useContext(Counter)!;
    languages.add(useLanguage());
    onMount(() => seen.push({ key: key(), mounts: ++counter.mounts }));
    return null;
  }
  const servers = [
    { type: "sidecar" as const, variant: "base" as const, http: { url: "http://127.0.0.1:4096" } },
    { type: "http" as const, http: { url: "http://10.0.0.2:4096" } },
  ];
  render(() => (
    <PlatformProvider value={createPlatform()}>
      <AppBaseProviders>
        <Counter.Provider value={{ mounts: 0 }}>
          <ServerProvider servers={servers} defaultServer="sidecar">
            <Probe />
            <ServerKey>
              <Below />
            </ServerKey>
          </ServerProvider>
        </Counter.Provider>
      </AppBaseProviders>
    </PlatformProvider>
  ));
  await waitFor(() => expect(seen).toHaveLength(1));
  setActive("http://10.0.0.2:4096");
  await waitFor(() => expect(seen).toHaveLength(2));
  setActive("http://10.0.0.2:4096");
  expect(seen).toEqual([
    { key: "sidecar", mounts: 1 },
    { key: "http://10.0.0.2:4096", mounts: 2 },
  ]);
  expect(languages.size).toBe(1);
});
