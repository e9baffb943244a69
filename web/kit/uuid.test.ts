import { afterEach, describe, expect, it, vi } from "vitest";
import { uuid } from "./uuid";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("uuid", () => {
  it("is a version-4 UUID in a secure context", () => {
    vi.stubGlobal("isSecureContext", true);
    expect(uuid()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it.each([
    ["outside a secure context", () => vi.stubGlobal("isSecureContext", false)],
    [
      "when the generator throws",
      () => {
        vi.stubGlobal("isSecureContext", true);
        vi.spyOn(crypto, "randomUUID").mockImplementation(() => {
          throw new Error("no entropy");
        });
      },
    ],
  ])("falls back to random hexadecimal digits %s", (_, setup) => {
    setup();
    const ids = new Set(Array.from({ length: 50 }, uuid));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]+$/);
  });
});
