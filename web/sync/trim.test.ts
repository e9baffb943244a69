import { describe, expect, it } from "vitest";
import { MessageOrder, SortedSearch } from "./order";
import { RECENT_WINDOW_MS, trimSessions } from "./trim";
import type { SessionInfo } from "./types";

const NOW = 10_000_000_000;
const HOUR = 60 * 60 * 1000;
const s = (id: string, ageHours: number, extra: Partial<SessionInfo> = {}): SessionInfo => ({
  id,
  time: { created: NOW - ageHours * HOUR, updated: NOW - ageHours * HOUR },
  ...extra,
});

describe("trimSessions", () => {
  const old = (n: number, from = 0) =>
    Array.from({ length: n }, (_, i) => s(`ses_a${String(from + i).padStart(3, "0")}`, 100 + i));
  const cases: {
    name: string;
    list: SessionInfo[];
    limit: number;
    permission?: Record<string, { id: string; sessionID: string }[]>;
    kept: string[];
  }[] = [
    {
      name: "keeps the newest `limit` roots, by updated time, sorted by id",
      list: [s("ses_1", 50), s("ses_2", 10), s("ses_3", 30), s("ses_4", 20)],
      limit: 2,
      kept: ["ses_2", "ses_4"],
    },
    {
      name: "drops archived and id-less entries",
      list: [s("ses_1", 5, { time: { created: 1, archived: 2 } }), { ...s("", 1) }, s("ses_2", 50)],
      limit: 5,
      kept: ["ses_2"],
    },
    {
      name: "keeps recent roots beyond the limit, old ones go",
      list: [s("ses_1", 1), s("ses_2", 2), s("ses_3", 3), s("ses_4", 30)],
      limit: 1,
      kept: ["ses_1", "ses_2", "ses_3"],
    },
    {
      name: "children stay with a kept parent, a pending permission or recent activity",
      list: [
        s("ses_1", 10),
        s("ses_2", 50),
        s("ses_5", 60, { parentID: "ses_1" }),
        s("ses_6", 60, { parentID: "ses_2" }),
        s("ses_7", 60, { parentID: "ses_2" }),
        s("ses_8", 1, { parentID: "ses_2" }),
      ],
      limit: 1,
      permission: { ses_7: [{ id: "per_1", sessionID: "ses_7" }] },
      kept: ["ses_1", "ses_5", "ses_7", "ses_8"],
    },
    {
      name: "equal recency: the newer id wins the last place",
      list: [s("ses_1", 10), s("ses_2", 10), s("ses_3", 10)],
      limit: 1,
      kept: ["ses_3"],
    },
    {
      name: "updated time counts before created time",
      list: [
        { id: "ses_1", time: { created: NOW - 90 * HOUR, updated: NOW - 5 * HOUR } },
        { id: "ses_2", time: { created: NOW - 6 * HOUR } },
      ],
      limit: 1,
      kept: ["ses_1"],
    },
    {
      name: "a duplicated id is kept once",
      list: [s("ses_1", 1), s("ses_1", 1)],
      limit: 5,
      kept: ["ses_1"],
    },
  ];
  it.each(cases)("$name", ({ list, limit, permission, kept }) => {
    expect(trimSessions(list, limit, permission, NOW).map((x) => x.id)).toEqual(kept);
  });

  it("keeps at most 50 recent roots beyond the limit", () => {
    const recent = Array.from({ length: 60 }, (_, i) => s(`ses_r${String(i).padStart(2, "0")}`, i / 100));
    const out = trimSessions([...recent, ...old(3)], 5, {}, NOW);
    expect(out).toHaveLength(55);
    expect(out.some((x) => x.id.startsWith("ses_a"))).toBe(false);
    // The newest 55 of the recent ones.
    expect(out.map((x) => x.id)).toEqual(recent.slice(0, 55).map((x) => x.id));
  });

  it("counts the recent window from now", () => {
    const edge = s("ses_2", RECENT_WINDOW_MS / HOUR - 0.01);
    const out = trimSessions([s("ses_1", 0), edge, s("ses_3", RECENT_WINDOW_MS / HOUR + 0.01)], 1, {}, NOW);
    expect(out.map((x) => x.id)).toEqual(["ses_1", "ses_2"]);
  });
});

describe("MessageOrder and SortedSearch", () => {
  it("orders messages by created time then id, and parts without time last", () => {
    const msgs = [
      { id: "msg_b", time: { created: 2 } },
      { id: "msg_a", time: { created: 2 } },
      { id: "msg_c", time: { created: 1 } },
    ];
    expect([...msgs].sort(MessageOrder.compare).map((m) => m.id)).toEqual(["msg_c", "msg_a", "msg_b"]);
    const parts = [{ id: "prt_2" }, { id: "prt_9", time: { created: 5 } }, { id: "prt_1" }];
    expect([...parts].sort(MessageOrder.part).map((p) => p.id)).toEqual(["prt_9", "prt_2", "prt_1"]);
    expect(MessageOrder.place(msgs.slice(0, 0), msgs[0]!)).toBe(0);
    expect(MessageOrder.boundary(msgs, "msg_x")).toBe(3);
  });

  it("finds insertion points and inserts or replaces by key", () => {
    const list = [{ id: "b" }, { id: "d" }];
    expect(SortedSearch.search(list, "c", (x) => x.id)).toEqual({ found: false, index: 1 });
    expect(SortedSearch.search(list, "d", (x) => x.id)).toEqual({ found: true, index: 1 });
    SortedSearch.insert(list, { id: "a" }, (x) => x.id);
    SortedSearch.insert(list, { id: "e" }, (x) => x.id);
    const replacement = { id: "d" };
    SortedSearch.insert(list, replacement, (x) => x.id);
    expect(list.map((x) => x.id)).toEqual(["a", "b", "d", "e"]);
    expect(list[2]).toBe(replacement);
  });
});
