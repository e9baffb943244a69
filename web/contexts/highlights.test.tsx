import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { describe, expect, it, vi } from "vitest";
import { DialogProvider, useDialog } from "../kit/dialog";
import { DialogReleaseNotes } from "../dialogs/release-notes";
import { storageFor } from "../shell/persist/lifecycle";
import { DEFAULT_STORE } from "../shell/persist/names";
import { settle, type FakeHost } from "../shell/testing/fake-host";
import { freshHostEachTest } from "../shell/testing/fresh-host";
import { HighlightsProvider } from "./highlights";
import { RELEASE_NOTES_URL, type Highlight } from "./release-notes";
import { SettingsProvider, useSettings, type Settings } from "./settings";

const storage = { storage: storageFor };
const DOC = [
  { tag: "v1.3.25", highlights: [{ source: "desktop", items: [{ title: "New", description: "Shiny" }] }] },
  { tag: "v1.3.24", highlights: [{ source: "desktop", items: [{ title: "Old", description: "Dusty" }] }] },
];
let host: FakeHost;
let settings: Settings;

freshHostEachTest((h) => (host = h), cleanup);

const ok = (body: unknown) => async () => new Response(JSON.stringify(body), { status: 200 });

async function mount(stored: { version?: string; releaseNotes?: boolean }, fetch: () => Promise<Response>) {
  const files: Record<string, string> = {};
  if (stored.version) files["highlights.v1"] = JSON.stringify({ version: stored.version });
  if (stored.releaseNotes === false) files["settings.v4"] = JSON.stringify({ general: { releaseNotes: false } });
  host.store.files.set(DEFAULT_STORE, files);
  const fetcher = vi.fn(fetch);
  const show = vi.fn<(list: Highlight[]) => void>();
  function Probe() {
    settings = useSettings();
    return null;
  }
  render(() => (
    <SettingsProvider storage={storage}>
      <Probe />
      <HighlightsProvider storage={storage} version="1.3.25" fetch={fetcher} show={show} />
    </SettingsProvider>
  ));
  await settle(50);
  return { fetcher, show };
}

async function seen(): Promise<string | undefined> {
  await vi.advanceTimersByTimeAsync(300);
  const text = host.store.files.get(DEFAULT_STORE)?.["highlights.v1"];
  return text === undefined ? undefined : JSON.parse(String(text)).version;
}

describe("Highlights", () => {
  it.each([
    ["first run stores the version", {}, "1.3.25"],
    ["the same version", { version: "v1.3.25" }, "v1.3.25"],
    ["a downgrade stores the running version", { version: "1.4.0" }, "1.3.25"],
    ["the setting off marks seen", { version: "1.3.24", releaseNotes: false }, "1.3.25"],
  ])("%s without a request", async (_, stored, version) => {
    const { fetcher, show } = await mount(stored, ok(DOC));
    expect(await seen()).toBe(version);
    expect(fetcher).not.toHaveBeenCalled();
    expect(show).not.toHaveBeenCalled();
  });

  it.each([
    ["a failed request", async () => Promise.reject(new TypeError("offline"))],
    ["a not-OK answer", async () => new Response("", { status: 404 })],
    ["a document that is no JSON", async () => new Response("<html>", { status: 200 })],
  ])("%s shows nothing and keeps the stored version", async (_, fetch) => {
    const { fetcher, show } = await mount({ version: "1.3.24" }, fetch);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(show).not.toHaveBeenCalled();
    expect(await seen()).toBe("1.3.24");
  });

  it("marks seen without a dialog when nothing is for the desktop", async () => {
    const { show } = await mount(
      { version: "1.3.24" },
      ok([{ tag: "1.3.25", highlights: [{ source: "web", title: "w", description: "d" }] }]),
    );
    expect(await seen()).toBe("1.3.25");
    expect(show).not.toHaveBeenCalled();
  });

  it("shows the new release's highlights 500 ms later and marks them seen", async () => {
    const { fetcher, show } = await mount({ version: "1.3.24" }, ok(DOC));
    expect(fetcher).toHaveBeenCalledWith(
      RELEASE_NOTES_URL,
      expect.objectContaining({ headers: { Accept: "application/json" } }),
    );
    await vi.advanceTimersByTimeAsync(490);
    expect(show).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(10);
    expect(show).toHaveBeenCalledWith([{ title: "New", description: "Shiny" }]);
    expect(await seen()).toBe("1.3.25");
  });

  it("opens the given dialog over the dialog stack when no list taker is given", async () => {
    host.store.files.set(DEFAULT_STORE, { "highlights.v1": JSON.stringify({ version: "1.3.24" }) });
    const ReleaseNotes = (props: { highlights: Highlight[] }) => (
      <ul aria-label="given">
        {props.highlights.map((h) => (
          <li>{h.title}</li>
        ))}
      </ul>
    );
    render(() => (
      <SettingsProvider storage={storage}>
        <DialogProvider>
          <HighlightsProvider storage={storage} version="1.3.25" fetch={ok(DOC)} releaseNotes={ReleaseNotes} />
        </DialogProvider>
      </SettingsProvider>
    ));
    await settle(50);
    await vi.advanceTimersByTimeAsync(500);
    expect(screen.getByRole("list", { name: "given" }).textContent).toBe("New");
  });

  it("disposal cancels the request and the delay", async () => {
    let signal: AbortSignal | undefined;
    const { show } = await mount({ version: "1.3.24" }, ok(DOC));
    cleanup();
    await vi.advanceTimersByTimeAsync(1000);
    expect(show).not.toHaveBeenCalled();
    const second = await mount({ version: "1.3.24" }, async () => new Promise<Response>(() => {}));
    signal = (second.fetcher.mock.calls[0] as unknown as [string, RequestInit])[1].signal ?? undefined;
    cleanup();
    expect(signal?.aborted).toBe(true);
  });
});

describe("DialogReleaseNotes", () => {
  const list: Highlight[] = [
    {
      title: "One <b>bold</b>",
      description: "first",
      media: { type: "image", src: "https://x.example/a.png", alt: "One" },
    },
    { title: "Two", description: "second", media: { type: "video", src: "https://x.example/b.mp4", alt: "Two" } },
    { title: "Three", description: "third" },
  ];

  async function open() {
    function Opener() {
      settings = useSettings();
      useDialog().show(() => <DialogReleaseNotes highlights={list} />);
      return null;
    }
    render(() => (
      <SettingsProvider storage={storage}>
        <DialogProvider>
          <Opener />
        </DialogProvider>
      </SettingsProvider>
    ));
    await settle(50);
    return screen.getByRole("dialog");
  }

  it("pages with Next, markers and arrow keys within bounds, then closes with Get started", async () => {
    const dialog = await open();
    expect(screen.getByRole("heading").textContent).toBe("One <b>bold</b>"); // text, never markup
    expect(screen.getByRole("img").getAttribute("alt")).toBe("One");
    fireEvent.keyDown(dialog.querySelector('[data-component="release-notes"]')!, { key: "ArrowLeft" });
    expect(screen.getByRole("heading").textContent).toBe("One <b>bold</b>");
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(dialog.querySelector("video")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Three" }));
    expect(screen.getByRole("button", { name: "Three" }).getAttribute("aria-current")).toBe("step");
    fireEvent.keyDown(dialog.querySelector('[data-component="release-notes"]')!, { key: "ArrowRight" });
    expect(screen.getByRole("heading").textContent).toBe("Three");
    expect(screen.queryByRole("button", { name: "Next" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    await vi.advanceTimersByTimeAsync(200);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(settings.general.releaseNotes()).toBe(true);
  });

  it("turns the release notes off for good", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Don't show these in the future" }));
    await vi.advanceTimersByTimeAsync(200);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(settings.general.releaseNotes()).toBe(false);
  });
});
