import { afterEach, expect, test, vi } from "vitest";
import { handleNotificationClick, setNavigate } from "./navigate";

afterEach(() => {
  setNavigate(undefined);
  vi.restoreAllMocks();
});

test.each([
  ["/L2hvbWU/session/s1?tab=2#end", "/L2hvbWU/session/s1?tab=2#end"],
  [`${window.location.origin}/L2hvbWU/session/s1`, "/L2hvbWU/session/s1"],
])("an app path %s is navigated to inside the window", (href, path) => {
  const navigate = vi.fn();
  const openLink = vi.fn(async () => {});
  setNavigate(navigate);
  handleNotificationClick(href, openLink);
  expect(navigate.mock.calls).toEqual([[path]]);
  expect(openLink).not.toHaveBeenCalled();
});

test.each(["https://elsewhere.example/phish", "javascript:alert(1)", "file:///etc/passwd"])(
  "%s never replaces the window's page; it opens outside",
  (href) => {
    const navigate = vi.fn();
    const openLink = vi.fn(async () => {});
    const assign = vi.spyOn(window.location, "assign").mockImplementation(() => {});
    setNavigate(navigate);
    handleNotificationClick(href, openLink);
    setNavigate(undefined);
    handleNotificationClick(href, openLink);
    expect(navigate).not.toHaveBeenCalled();
    expect(assign).not.toHaveBeenCalled();
    expect(openLink.mock.calls).toEqual([[href], [href]]);
  },
);

test("without a stored navigate function the page loads again at the path, with a warning", () => {
  const push = vi.spyOn(window.history, "pushState").mockImplementation(() => {});
  const reload = vi.spyOn(window.location, "reload").mockImplementation(() => {});
  const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  handleNotificationClick(
    "/memory-bank",
    vi.fn(async () => {}),
  );
  expect(push.mock.calls).toEqual([[null, "", "/memory-bank"]]);
  expect(reload).toHaveBeenCalledTimes(1);
  expect(push.mock.invocationCallOrder[0]).toBeLessThan(reload.mock.invocationCallOrder[0]!);
  expect(warn.mock.calls).toEqual([
    ["notification-click: navigate function not set, falling back to window.location.assign"],
  ]);
});

test("no href only focuses (the platform does that) and navigates nowhere", () => {
  const navigate = vi.fn();
  setNavigate(navigate);
  handleNotificationClick(
    undefined,
    vi.fn(async () => {}),
  );
  expect(navigate).not.toHaveBeenCalled();
});
