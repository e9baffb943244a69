import { cleanup, render } from "@solidjs/testing-library";
import { createStore } from "solid-js/store";
import { afterEach, describe, expect, it } from "vitest";
import { DataProvider, sanitiseData, useData } from "./data";

afterEach(cleanup);

describe("Data", () => {
  it.each<[string, unknown]>([
    ["not a record", "oops"],
    ["null", null],
    ["a list", []],
    [
      "members of the wrong kind",
      { provider: [], session: {}, session_status: 1, message: "x", part: null, session_diff_preload: [] },
    ],
  ])("gives the defaults for %s", (_, data) => {
    const store = sanitiseData(() => data);
    expect({ ...store }).toEqual({
      provider: {},
      session: [],
      session_status: {},
      session_diff: {},
      session_diff_preload: undefined,
      message: {},
      part: {},
    });
  });

  it("reads through to a live store and hands out the navigation functions", () => {
    const [data, setData] = createStore<{ session: { id: string }[] }>({ session: [] });
    const visited: string[] = [];
    const Reader = () => {
      const ctx = useData();
      ctx.navigateToSession("s2");
      return <a href={ctx.sessionHref("s1")}>{ctx.store.session.map((s: any) => s.id).join(",")}</a>;
    };
    const { container } = render(() => (
      <DataProvider
        data={data}
        directory="/p"
        onNavigateToSession={(id) => visited.push(id)}
        onSessionHref={(id) => `/L3A/session/${id}`}
      >
        <Reader />
      </DataProvider>
    ));
    setData("session", [{ id: "a" }, { id: "b" }]);
    expect(container.textContent).toBe("a,b");
    expect(container.querySelector("a")!.getAttribute("href")).toBe("/L3A/session/s1");
    expect(visited).toEqual(["s2"]);
  });
});
