import { cleanup, fireEvent, render, screen, within } from "@solidjs/testing-library";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toaster, ToastRegion } from "../kit";
import { stubAnimations } from "../kit/testing/presence";
import { LanguageProvider } from "../i18n/language";
import { resetStorages } from "../shell/persist/lifecycle";
import { resetStores } from "../shell/persist/store";
import { createPlatform, type Platform } from "../shell/platform";
import { PlatformProvider } from "../shell/platform-context";
import { installFakeHost, type FakeHost } from "../shell/testing/fake-host";
import { DialogSelectServer } from "./dialog-select-server";
import type { ServerEntry } from "../server/entry";
import { LOCAL_SERVER as LOCAL } from "../server/testing/fixtures";
import { ServerProvider, useServer, type ServerContextValue } from "../server/server";

let host: FakeHost;
// Health by origin; absent origins answer healthy, locked ones 401.
let unhealthy: Set<string>;
let locked: Set<string>;
// Every request the fake fetch received: origin and Authorization.
let requests: { origin: string; auth: string | null }[];
let server: ServerContextValue;
let closed: number;
let navigated: string[];

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  stubAnimations();
  host = installFakeHost();
  resetStores();
  resetStorages();
  unhealthy = new Set();
  locked = new Set();
  requests = [];
  closed = 0;
  navigated = [];
  host.on("get_default_server_url", () => null).on("set_default_server_url", () => null);
});
afterEach(() => {
  cleanup();
  toaster.clear();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function answer(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const request = new Request(input, init);
  const origin = new URL(request.url).origin;
  requests.push({ origin, auth: request.headers.get("Authorization") });
  if (locked.has(origin)) return new Response("Unauthorized", { status: 401 });
  return unhealthy.has(origin) ? Response.json({ healthy: false }) : Response.json({ healthy: true, version: "2.0" });
}

async function open(
  options: { saved?: ServerEntry[]; platform?: Partial<Platform>; defaultServer?: string; askPassword?: string } = {},
) {
  if (options.saved) host.store.files.set("ostrapod.global.dat", { server: JSON.stringify({ list: options.saved }) });
  vi.stubGlobal("fetch", answer);
  const platform = { ...createPlatform(), fetch: answer, ...options.platform } as Platform;
  const Probe = () => {
    server = useServer();
    return null;
  };
  render(() => (
    <PlatformProvider value={platform}>
      <LanguageProvider storage={platform}>
        <ServerProvider servers={[LOCAL]} defaultServer={options.defaultServer ?? "sidecar"}>
          <Probe />
          <DialogSelectServer
            onClose={() => closed++}
            onNavigate={(p) => navigated.push(p)}
            askPassword={options.askPassword}
          />
        </ServerProvider>
      </LanguageProvider>
      <ToastRegion />
    </PlatformProvider>
  ));
  await vi.advanceTimersByTimeAsync(100);
}

const rows = () =>
  Array.from(document.querySelectorAll('[data-slot="server-item"]')).map((r) => r.getAttribute("data-key"));
const row = (key: string) => document.querySelector<HTMLElement>(`[data-slot="server-item"][data-key="${key}"]`)!;
const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
function type(name: string, value: string) {
  fireEvent.input(field(name), { target: { value } });
}
async function openMenu(key: string) {
  const trigger = within(row(key)).getByRole("button");
  fireEvent.pointerDown(trigger, { button: 0, pointerType: "mouse" });
  fireEvent.click(trigger);
  await vi.advanceTimersByTimeAsync(50);
}
async function choose(label: string) {
  const item = screen.getByRole("menuitem", { name: label });
  fireEvent.pointerUp(item, { button: 0, pointerType: "mouse" });
  fireEvent.click(item);
  await vi.advanceTimersByTimeAsync(50);
}
const storedText = () => JSON.stringify(host.store.files.get("ostrapod.global.dat") ?? {});

describe("DialogSelectServer", () => {
  it("adds a healthy server with its password in the secret storage only, and selects it", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Add server" }));
    expect(screen.getByRole("heading", { name: "Add server" })).toBeTruthy();
    type("Server address", " box.test:4096/ ");
    type("Server name (optional)", " Box ");
    type("Username (optional)", "me");
    type("Password (optional)", "hunter2");
    await vi.advanceTimersByTimeAsync(500);
    expect(screen.getByRole("status").textContent).toContain("v2.0");
    fireEvent.click(screen.getByRole("button", { name: "Add server" }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(closed).toBe(1);
    expect(navigated).toEqual(["/"]);
    expect(server.key()).toBe("http://box.test:4096");
    expect(server.current()).toMatchObject({
      displayName: "Box",
      http: { url: "http://box.test:4096", username: "me", password: "hunter2" },
    });
    expect(host.secrets.get("http://box.test:4096")).toBe("hunter2");
    expect(storedText()).toContain("http://box.test:4096");
    expect(storedText()).not.toContain("hunter2");
  });

  it("keeps the form open with an error when the server is not healthy, and drops a user name without password", async () => {
    unhealthy.add("http://down.test");
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Add server" }));
    type("Server address", "down.test");
    fireEvent.click(screen.getByRole("button", { name: "Add server" }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(screen.getByText("Could not connect to server")).toBeTruthy();
    expect(field("Server address").getAttribute("aria-invalid")).toBe("true");
    expect(server.list()).toHaveLength(1);

    type("Server address", "up.test");
    type("Username (optional)", "lonely");
    fireEvent.keyDown(field("Server address"), { key: "Enter" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(server.current()?.http).toEqual({ url: "http://up.test" });
  });

  it("says so when the password could only be kept for this session", async () => {
    host.secretStorage = "session";
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Add server" }));
    type("Server address", "box.test");
    type("Password (optional)", "pw");
    fireEvent.click(screen.getByRole("button", { name: "Add server" }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(document.querySelector('[data-component="toast"]')?.textContent).toMatch(/kept only until the app closes/);
  });

  it("orders by health after the current server and refuses an unhealthy one", async () => {
    unhealthy.add("http://sick.test");
    await open({
      saved: [
        { type: "http", http: { url: "http://sick.test" } },
        { type: "http", http: { url: "http://fine.test" } },
      ],
    });
    expect(rows()).toEqual(["sidecar", "http://fine.test", "http://sick.test"]);
    expect(
      row("http://sick.test").querySelector('[data-component="server-row"]')!.hasAttribute("data-unreachable"),
    ).toBe(true);
    expect(
      row("http://fine.test").querySelector('[data-component="server-row"]')!.hasAttribute("data-unreachable"),
    ).toBe(false);
    // It says so, naming it; a healthy row says nothing of the kind.
    expect(row("http://sick.test").querySelector('[data-slot="server-row-unreachable"]')?.textContent).toBe(
      "Could not reach sick.test",
    );
    expect(row("http://fine.test").querySelector('[data-slot="server-row-unreachable"]')).toBeNull();
    fireEvent.click(row("http://sick.test"));
    expect(closed).toBe(0);
    fireEvent.click(row("http://fine.test"));
    await vi.advanceTimersByTimeAsync(10);
    expect(closed).toBe(1);
    expect(server.key()).toBe("http://fine.test");
  });

  it("edits a server to a new address: the password moves to the new key and the old entry goes", async () => {
    host.secrets.set("http://old.test", "pw");
    await open({
      saved: [{ type: "http", http: { url: "http://old.test", username: "u" } }],
      defaultServer: "http://old.test",
    });
    await openMenu("http://old.test");
    await choose("Edit");
    expect(screen.getByRole("heading", { name: "Edit server" })).toBeTruthy();
    expect(field("Server address").value).toBe("http://old.test");
    type("Server address", "new.test");
    // The saved password is not offered to another address; typed again it moves.
    expect(field("Password (optional)").value).toBe("");
    type("Password (optional)", "pw");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(server.list().map((e) => e.http.url)).toEqual(["http://127.0.0.1:4096", "http://new.test"]);
    expect(server.key()).toBe("http://new.test");
    expect(host.secrets.get("http://new.test")).toBe("pw");
    expect(host.secrets.has("http://old.test")).toBe(false);
    expect(storedText()).not.toContain('pw"');
  });

  it("sets, clears and on removal drops the default server", async () => {
    const calls: (string | null)[] = [];
    host.on("set_default_server_url", ({ url }) => (calls.push(url), null));
    host.secrets.set("http://a.test", "pw");
    await open({ saved: [{ type: "http", http: { url: "http://a.test" } }] });
    await openMenu("http://a.test");
    await choose("Set as default");
    expect(calls).toEqual(["http://a.test"]);
    expect(row("http://a.test").textContent).toContain("Default");
    await openMenu("http://a.test");
    expect(screen.queryByRole("menuitem", { name: "Set as default" })).toBeNull();
    await choose("Delete");
    expect(calls).toEqual(["http://a.test", null]);
    expect(rows()).toEqual(["sidecar"]);
    expect(host.secrets.has("http://a.test")).toBe(false);
  });

  it.each([
    ["Set as default", null, "http://a.test"],
    ["Remove default", "http://a.test", null],
  ])("%s acts inside the dialog: the row is not chosen", async (item, before, after) => {
    const calls: (string | null)[] = [];
    host.on("get_default_server_url", () => before).on("set_default_server_url", ({ url }) => (calls.push(url), null));
    await open({ saved: [{ type: "http", http: { url: "http://a.test" } }] });
    await openMenu("http://a.test");
    await choose(item);
    expect(calls).toEqual([after]);
    expect(closed).toBe(0);
    expect(navigated).toEqual([]);
    expect(server.key()).toBe("sidecar");
    expect(row("http://a.test").textContent?.includes("Default")).toBe(after !== null);
  });

  it.each([
    ["the add form", () => fireEvent.click(screen.getByRole("button", { name: "Add server" }))],
    ["the edit form", async () => (await openMenu("http://a.test"), await choose("Edit"))],
  ])("Escape in %s goes back to the list", async (_name, show) => {
    await open({ saved: [{ type: "http", http: { url: "http://a.test" } }] });
    await show();
    expect(document.querySelector('[data-component="server-form"]')).not.toBeNull();
    fireEvent.keyDown(field("Server address"), { key: "Escape" });
    await vi.advanceTimersByTimeAsync(50);
    expect(document.querySelector('[data-component="server-form"]')).toBeNull();
    expect(rows()).toContain("http://a.test");
    expect(closed).toBe(0);
  });

  it("hides the default items when the platform cannot set a default", async () => {
    await open({
      saved: [{ type: "http", http: { url: "http://a.test" } }],
      platform: { setDefaultServer: undefined },
    });
    await openMenu("http://a.test");
    expect(screen.getByRole("menuitem", { name: "Edit" })).toBeTruthy();
    expect(screen.queryByRole("menuitem", { name: "Set as default" })).toBeNull();
    expect(screen.queryByRole("menuitem", { name: "Remove default" })).toBeNull();
  });

  it("shows a failed default lookup as an error toast and stays usable", async () => {
    await open({ platform: { getDefaultServer: () => Promise.reject(new Error("settings store unreadable")) } });
    const toast = document.querySelector('[data-component="toast"]')!;
    expect(toast.textContent).toContain("Request failed");
    expect(toast.textContent).toContain("settings store unreadable");
    fireEvent.click(screen.getByRole("button", { name: "Add server" }));
    expect(screen.getByRole("heading", { name: "Add server" })).toBeTruthy();
  });

  it("asks for a missing password in the edit form at its field, marks the row, and takes it", async () => {
    const url = "http://locked.test";
    locked.add(url);
    host.store.files.set("ostrapod.global.dat", {
      server: JSON.stringify({ list: [{ type: "http", http: { url, username: "me" } }], withPassword: [url] }),
    });
    await open({ defaultServer: url, askPassword: url });
    expect(screen.getByRole("heading", { name: "Edit server" })).toBeTruthy();
    expect(document.activeElement).toBe(field("Password (optional)"));
    expect(field("Server address").value).toBe(url);
    // Given, it is checked with the password and the prompt's reason is gone.
    locked.delete(url);
    type("Password (optional)", "given");
    fireEvent.keyDown(field("Password (optional)"), { key: "Enter" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(requests).toContainEqual({ origin: url, auth: `Basic ${btoa("me:given")}` });
    expect(screen.queryByRole("heading", { name: "Edit server" })).toBeNull();
    expect(closed).toBe(1);
    expect(server.needsPassword(url)).toBe(false);
    expect(host.secrets.get(url)).toBe("given");
  });

  it("asked after a refusal: says why, starts empty, and the same password typed again is checked and clears the mark", async () => {
    const url = "http://locked.test";
    locked.add(url);
    host.secrets.set(url, "kept-pw");
    host.store.files.set("ostrapod.global.dat", {
      server: JSON.stringify({ list: [{ type: "http", http: { url, username: "me" } }], withPassword: [url] }),
    });
    await open({ defaultServer: url, askPassword: url });
    expect(server.passwordReason(url)).toBe("refused");
    expect(document.querySelector('[data-slot="server-form-reason"]')?.textContent).toBe(
      "The server refused the saved user name or password. Type the password again.",
    );
    // Never the stored secret to append to.
    expect(field("Password (optional)").value).toBe("");
    locked.delete(url);
    requests = [];
    type("Password (optional)", "kept-pw");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(requests).toContainEqual({ origin: url, auth: `Basic ${btoa("me:kept-pw")}` });
    expect(closed).toBe(1);
    expect(server.needsPassword(url)).toBe(false);
  });

  it("marks a server that needs its password in the list, and still lets it be chosen", async () => {
    locked.add("http://locked.test");
    await open({ saved: [{ type: "http", http: { url: "http://locked.test" } }] });
    await vi.advanceTimersByTimeAsync(100);
    const marked = row("http://locked.test").querySelector('[data-slot="server-row-needs-password"]');
    expect(marked?.textContent).toBe("Password needed");
    fireEvent.click(row("http://locked.test"));
    await vi.advanceTimersByTimeAsync(10);
    expect(closed).toBe(1);
    expect(server.key()).toBe("http://locked.test");
  });

  describe("the address preview", () => {
    const SAVED = "http://gitlab.company.com";
    const basic = (user: string, password: string) => `Basic ${btoa(`${user}:${password}`)}`;
    interface Row {
      name: string;
      form: "add" | "edit";
      saved?: string;
      password?: string;
      typed: string;
      gap: number;
      previews?: string[];
      field?: string;
      submitted: { origin: string; auth: string | null };
    }
    it.each<Row>([
      {
        name: "add: a password typed first goes only with the submit",
        form: "add",
        password: "pw",
        typed: "http://1.0.0.10",
        gap: 50,
        previews: ["http://1.0.0.10"],
        submitted: { origin: "http://1.0.0.10", auth: basic("ostrapod", "pw") },
      },
      {
        name: "add: slow typing previews each address with a host, never with credentials",
        form: "add",
        password: "pw",
        typed: "box.test:4096",
        gap: 500,
        submitted: { origin: "http://box.test:4096", auth: basic("ostrapod", "pw") },
      },
      {
        name: "edit: a retyped address never gets the saved password",
        form: "edit",
        saved: "secret",
        typed: "gitlab.company.org",
        gap: 500,
        field: "",
        submitted: { origin: "http://gitlab.company.org", auth: null },
      },
      {
        name: "edit: back at the saved address the saved password returns",
        form: "edit",
        saved: "secret",
        typed: "gitlab.company.com/",
        gap: 50,
        previews: [SAVED],
        field: "secret",
        submitted: { origin: SAVED, auth: null },
      },
      {
        name: "edit: without a saved password",
        form: "edit",
        typed: "gitlab.company.org",
        gap: 50,
        previews: ["http://gitlab.company.org"],
        field: "",
        submitted: { origin: "http://gitlab.company.org", auth: null },
      },
    ])("$name", async (row) => {
      if (row.saved) host.secrets.set(SAVED, row.saved);
      await open({ saved: [{ type: "http", http: { url: SAVED, username: "me" } }] });
      if (row.form === "add") {
        fireEvent.click(screen.getByRole("button", { name: "Add server" }));
        if (row.password) type("Password (optional)", row.password);
      } else {
        await openMenu(SAVED);
        await choose("Edit");
      }
      await vi.advanceTimersByTimeAsync(1000);
      const before = requests.length;
      const seen: string[] = [];
      for (let i = row.form === "edit" ? 0 : 1; i <= row.typed.length; i++) {
        const text = row.typed.slice(0, i);
        type("Server address", text);
        seen.push(text);
        await vi.advanceTimersByTimeAsync(row.gap);
      }
      await vi.advanceTimersByTimeAsync(1000);
      // The list's own refresh checks saved servers with their saved credentials.
      const listCheck = (r: { origin: string; auth: string | null }) =>
        r.origin === LOCAL.http.url || (!!row.saved && r.origin === SAVED && r.auth === basic("me", row.saved));
      const previews = requests.slice(before).filter((r) => !listCheck(r));
      // Nothing typed goes out with credentials, and nothing without a host.
      expect(previews.filter((r) => r.auth !== null)).toEqual([]);
      for (const r of previews) expect(r.origin).not.toMatch(/^http:\/\/(null|)$/);
      if (row.previews) expect(previews.map((r) => r.origin)).toEqual(row.previews);
      else {
        // At most one preview per pause, each of an address that was typed.
        expect(previews.length).toBeGreaterThan(1);
        expect(previews.length).toBeLessThanOrEqual(seen.length);
        const origins = new Set(
          seen.flatMap((t) => (URL.canParse(`http://${t}`) ? [new URL(`http://${t}`).origin] : [])),
        );
        for (const r of previews) expect(origins.has(r.origin), r.origin).toBe(true);
      }
      if (row.field !== undefined) expect(field("Password (optional)").value).toBe(row.field);
      // The submit is the only request that carries the form's credentials.
      const submitAt = requests.length;
      fireEvent.click(screen.getByRole("button", { name: row.form === "add" ? "Add server" : "Save" }));
      await vi.advanceTimersByTimeAsync(1000);
      const submitted = requests.slice(submitAt).filter((r) => r.origin === row.submitted.origin);
      if (row.form === "edit" && row.submitted.origin === SAVED) expect(submitted).toEqual([]);
      else expect(submitted[0]).toEqual(row.submitted);
      // The saved password only ever went to the saved address.
      if (row.saved) for (const r of requests) if (r.auth === basic("me", row.saved)) expect(r.origin).toBe(SAVED);
    });

    it("counts a 401 as reachable: it needs its user name and password", async () => {
      locked.add("http://locked.test");
      await open();
      fireEvent.click(screen.getByRole("button", { name: "Add server" }));
      type("Server address", "locked.test");
      await vi.advanceTimersByTimeAsync(500);
      expect(screen.getByRole("status").textContent).toContain("needs its user name and password");
      expect(requests.at(-1)).toEqual({ origin: "http://locked.test", auth: null });
      // The submit with a refused password says so.
      type("Password (optional)", "wrong");
      fireEvent.click(screen.getByRole("button", { name: "Add server" }));
      await vi.advanceTimersByTimeAsync(1000);
      expect(screen.getByText("The server refused the user name or password")).toBeTruthy();
      expect(requests.at(-1)).toEqual({ origin: "http://locked.test", auth: basic("ostrapod", "wrong") });
    });
  });
});
