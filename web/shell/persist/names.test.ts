import { describe, expect, it } from "vitest";
import { checksum, workspaceStorage } from "./names";

describe("workspace store names", () => {
  it.each([
    ["/home/user/project", "ostrapod.workspace.-home-user-p.u64d1j.dat"],
    ["/", "ostrapod.workspace.-.bo0mse.dat"],
    ["a", "ostrapod.workspace.a.1r9wi7g.dat"],
    // The 12th code unit is the high half of a surrogate pair: cut and replaced.
    ["0123456789a😀x", "ostrapod.workspace.0123456789a-.1q671t0.dat"],
    ["/srv/ünïcode dir", "ostrapod.workspace.-srv--n-code.7pjz29.dat"],
    ["C:\\Users\\me", "ostrapod.workspace.C--Users-me.u6bsda.dat"],
    ["", "ostrapod.workspace.workspace.0.dat"],
    [undefined, "ostrapod.workspace.workspace.0.dat"],
    [42, "ostrapod.workspace.workspace.0.dat"],
  ])("%j → %s", (directory, name) => {
    expect(workspaceStorage(directory)).toBe(name);
  });

  it("checksum is nothing for an empty text and unsigned otherwise", () => {
    expect(checksum("")).toBeUndefined();
    // FNV-1a of "a" has the top bit set: it must not come out negative.
    expect(checksum("a")).toBe("1r9wi7g");
  });
});
