import { describe, expect, it, vi } from "vitest";
import en from "../i18n/dictionaries/en/app.json";
import { directorySegmentOf, frameCommands } from "./frame-commands";

function setup(pathname: string) {
  const layout = { sidebar: { toggle: vi.fn() }, fileTree: { toggle: vi.fn() } };
  const navigate = vi.fn();
  const options = frameCommands({ t: (key) => `T(${key})`, layout, navigate, pathname: () => pathname });
  const run = (id: string) => options.find((o) => o.id === id)!.onSelect("palette");
  return { layout, navigate, options, run };
}

describe("frame commands", () => {
  it.each([
    ["/", undefined],
    ["/structure", undefined],
    ["/memory-bank", undefined],
    ["/L3RtcC9w", "L3RtcC9w"],
    ["/L3RtcC9w/session/abc", "L3RtcC9w"],
    ["/L3RtcC9w/structure", "L3RtcC9w"],
  ])("the directory segment of %s is %s", (path, segment) => {
    expect(directorySegmentOf(path)).toBe(segment);
  });

  it("each command runs its own action", () => {
    const { layout, navigate, run } = setup("/L3RtcC9w/session/abc");
    run("sidebar.toggle");
    expect(layout.sidebar.toggle).toHaveBeenCalledTimes(1);
    expect(layout.fileTree.toggle).not.toHaveBeenCalled();
    run("fileTree.toggle");
    expect(layout.fileTree.toggle).toHaveBeenCalledTimes(1);
    run("common.goBack");
    run("common.goForward");
    run("session.new");
    expect(navigate.mock.calls).toEqual([[-1], [1], ["/L3RtcC9w/session"]]);
  });

  it("a new session is offered only inside a directory", () => {
    const outside = setup("/");
    const option = outside.options.find((o) => o.id === "session.new")!;
    expect(option.disabled).toBe(true);
    option.onSelect("palette");
    expect(outside.navigate).not.toHaveBeenCalled();
    expect(setup("/L3RtcC9w/session").options.find((o) => o.id === "session.new")!.disabled).toBe(false);
  });

  it("every title and category is a text of the English dictionary", () => {
    const options = frameCommands({
      t: (key) => (en as Record<string, string>)[key],
      layout: { sidebar: { toggle() {} }, fileTree: { toggle() {} } },
      navigate() {},
      pathname: () => "/",
    });
    for (const option of options) {
      expect(Object.values(en)).toContain(option.title);
      expect(Object.values(en)).toContain(option.category);
    }
  });
});
