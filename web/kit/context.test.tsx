import { cleanup, render } from "@solidjs/testing-library";
import { createSignal } from "solid-js";
import { afterEach, describe, expect, it } from "vitest";
import { createSimpleContext } from "./context";

afterEach(cleanup);

describe("createSimpleContext", () => {
  it("throws outside its provider with the context's name", () => {
    const ctx = createSimpleContext({ name: "Sync", init: () => ({}) });
    expect(() => ctx.use()).toThrow("Sync context must be used within a context provider");
  });

  it("passes the provider's properties to init and the value to use", () => {
    const ctx = createSimpleContext({ name: "Echo", init: (props: { word: string }) => ({ word: props.word }) });
    const Reader = () => <p>{ctx.use().word}</p>;
    const { container } = render(() => (
      <ctx.provider word="hello">
        <Reader />
      </ctx.provider>
    ));
    expect(container.textContent).toBe("hello");
  });

  it.each([
    ["absent", undefined, true],
    ["true", true, true],
    ["false", false, false],
    ["a function answering true", () => true, true],
    ["a function answering false", () => false, false],
  ])("renders its children when ready is %s: %s", (_, ready, shown) => {
    const ctx = createSimpleContext({ name: "Gate", init: () => ({ ready }) });
    const { container } = render(() => <ctx.provider>child</ctx.provider>);
    expect(container.textContent).toBe(shown ? "child" : "");
  });

  it("holds its children until a ready function turns true", () => {
    const [ready, setReady] = createSignal(false);
    const ctx = createSimpleContext({ name: "Late", init: () => ({ ready }) });
    const { container } = render(() => <ctx.provider>child</ctx.provider>);
    expect(container.textContent).toBe("");
    setReady(true);
    expect(container.textContent).toBe("child");
  });

  it("ignores ready when the gate is off", () => {
    const ctx = createSimpleContext({ name: "Open", gate: false, init: () => ({ ready: false }) });
    const { container } = render(() => <ctx.provider>child</ctx.provider>);
    expect(container.textContent).toBe("child");
  });
});
