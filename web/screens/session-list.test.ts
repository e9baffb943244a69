import { describe, expect, it } from "vitest";
import { listSessions } from "./session-list";

describe("the sidebar's session list", () => {
  it("lists root sessions newest first, leaving out archived ones and children", () => {
    const sessions = [
      { id: "ses_a", title: "old", time: { created: 1, updated: 2 } },
      { id: "ses_b", title: "archived", time: { created: 5, updated: 9, archived: 10 } },
      { id: "ses_c", title: "child", parentID: "ses_a", time: { created: 7, updated: 8 } },
      { id: "ses_d", title: "touched later", time: { created: 0, updated: 6 } },
      { id: "ses_e", title: "no update", time: { created: 4 } },
      { id: "ses_f", time: { created: 4 } },
    ];
    expect(listSessions(sessions, {}).map((s) => s.id)).toEqual(["ses_d", "ses_f", "ses_e", "ses_a"]);
    expect(listSessions(sessions, {}).find((s) => s.id === "ses_f")?.title).toBe("");
  });

  it.each([
    [{ type: "busy" }, true],
    [{ type: "retry", attempt: 2 }, true],
    [{ type: "idle" }, false],
    [undefined, false],
  ])("marks a session with status %j busy: %s", (status, busy) => {
    const [row] = listSessions([{ id: "ses_a", time: { created: 1 } }], { ses_a: status });
    expect(row?.busy).toBe(busy);
  });
});
