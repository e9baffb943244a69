// @vitest-environment node
import { describe, expect, test } from "vitest";
import { mergeStream, type Page } from "./stream-merge";
import type { MessageInfo, MessagePart } from "./types";

const msg = (id: string, text = "page"): MessageInfo => ({
  id,
  sessionID: "s",
  role: "user",
  time: { created: 0 },
  text,
});
const part = (messageID: string, id: string, text = "page"): MessagePart => ({ id, messageID, sessionID: "s", text });

interface Case {
  name: string;
  /** The store's messages and parts when the page arrives (text "store"). */
  stored: string[];
  storedParts?: Record<string, string[]>;
  /** The page's messages and parts (text "page"). */
  page: string[];
  pageParts?: Record<string, string[]>;
  touched?: string[];
  touchedParts?: Record<string, string[]>;
  prepend?: boolean;
  /** Each message id with where its record came from. */
  messages: string[];
  /** Each part id with where it came from ("held" when the held deltas were applied). */
  parts?: Record<string, string[]>;
}

const cases: Case[] = [
  {
    name: "untouched: the page replaces the store",
    stored: ["m1", "m9"],
    page: ["m2", "m3"],
    messages: ["m2:page", "m3:page"],
  },
  {
    name: "a message the stream changed keeps the stream's record",
    stored: ["m2"],
    page: ["m1", "m2"],
    touched: ["m2"],
    messages: ["m1:page", "m2:store"],
  },
  {
    name: "a message the stream removed stays out though the page has it",
    stored: [],
    page: ["m1", "m2"],
    touched: ["m2"],
    messages: ["m1:page"],
  },
  {
    name: "a message the stream added that the page lacks stays",
    stored: ["m3"],
    page: ["m1"],
    touched: ["m3"],
    messages: ["m1:page", "m3:store"],
  },
  {
    name: "prepend keeps the store's messages beside the older page, in order",
    stored: ["m5", "m6"],
    page: ["m1", "m2"],
    prepend: true,
    messages: ["m1:page", "m2:page", "m5:store", "m6:store"],
  },
  {
    name: "parts: a streamed part is the store's, a removed one stays out, the rest get their held deltas",
    stored: ["m1"],
    storedParts: { m1: ["p2", "p4"] },
    page: ["m1"],
    pageParts: { m1: ["p1", "p2", "p3"] },
    touchedParts: { m1: ["p2", "p3", "p4"] },
    messages: ["m1:page"],
    parts: { m1: ["p1:held", "p2:store", "p4:store"] },
  },
  {
    name: "parts of a message the stream removed are dropped",
    stored: [],
    page: ["m1", "m2"],
    pageParts: { m1: ["p1"], m2: ["p2"] },
    touched: ["m2"],
    messages: ["m1:page"],
    parts: { m1: ["p1:held"] },
  },
];

describe("mergeStream", () => {
  test.each(cases)("$name", (c) => {
    const storedParts = new Map(
      Object.entries(c.storedParts ?? {}).map(([m, ids]) => [m, ids.map((id) => part(m, id, "store"))]),
    );
    const page: Page = {
      messages: c.page.map((id) => msg(id)),
      parts: new Map(Object.entries(c.pageParts ?? {}).map(([m, ids]) => [m, ids.map((id) => part(m, id))])),
      cursor: "next",
    };
    const out = mergeStream(
      {
        messages: c.stored.map((id) => msg(id, "store")),
        parts: (id) => storedParts.get(id),
        withHeld: (p) => ({ ...p, text: "held" }),
      },
      page,
      {
        messages: new Set(c.touched ?? []),
        parts: new Map(Object.entries(c.touchedParts ?? {}).map(([m, ids]) => [m, new Set(ids)])),
      },
      { prepend: c.prepend ?? false },
    );
    expect(out.messages.map((m) => `${m.id}:${m.text}`)).toEqual(c.messages);
    expect(Object.fromEntries([...out.parts].map(([m, list]) => [m, list.map((p) => `${p.id}:${p.text}`)]))).toEqual(
      c.parts ?? {},
    );
    expect(out.cursor).toBe("next");
  });
});
