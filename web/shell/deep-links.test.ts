import { beforeEach, describe, expect, it, vi } from "vitest";
import { DEEP_LINK_EVENT, listenForDeepLinks, type DeepLinkDetail } from "./deep-links";
import { installFakeHost, type FakeHost } from "./testing/fake-host";

describe("deep-link collection", () => {
  let host: FakeHost;
  let batches: string[][];
  const onLink = (e: Event) => batches.push((e as CustomEvent<DeepLinkDetail>).detail.urls);

  beforeEach(() => {
    host = installFakeHost();
    delete window.__HALVI__;
    batches = [];
    window.addEventListener(DEEP_LINK_EVENT, onLink);
    return () => window.removeEventListener(DEEP_LINK_EVENT, onLink);
  });

  it("keeps the start links for a late reader and announces the batch once", async () => {
    const start = ["halvi://open-project?directory=%2Fa", "halvi://new-session?directory=%2Fb&prompt=hi"];
    host.on("plugin:deep-link|get_current", () => start);
    window.removeEventListener(DEEP_LINK_EVENT, onLink); // nobody listens yet
    await listenForDeepLinks();
    expect(window.__HALVI__?.deepLinks).toEqual(start);

    window.addEventListener(DEEP_LINK_EVENT, onLink);
    host.emit("deep-link://new-url", ["halvi://open-project?directory=%2Fc"]);
    expect(batches).toEqual([["halvi://open-project?directory=%2Fc"]]);
    expect(window.__HALVI__?.deepLinks).toEqual([...start, "halvi://open-project?directory=%2Fc"]);
  });

  it("dispatches two links of one batch as one event and keeps the host's globals", async () => {
    window.__HALVI__ = { updaterEnabled: false, wsl: false };
    host.on("plugin:deep-link|get_current", () => null);
    await listenForDeepLinks();
    host.emit("deep-link://new-url", ["halvi://a", "halvi://b"]);
    host.emit("deep-link://new-url", []);
    expect(batches).toEqual([["halvi://a", "halvi://b"]]);
    expect(window.__HALVI__).toEqual({ updaterEnabled: false, wsl: false, deepLinks: ["halvi://a", "halvi://b"] });
  });

  it("a failing start query counts as none and later links still arrive", async () => {
    host.fail("plugin:deep-link|get_current", "deep links unavailable");
    await listenForDeepLinks();
    expect(batches).toEqual([]);
    host.emit("deep-link://new-url", ["halvi://x"]);
    await vi.waitFor(() => expect(batches).toEqual([["halvi://x"]]));
  });
});
