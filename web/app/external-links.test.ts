import { afterEach, expect, test, vi } from "vitest";
import { captureExternalLinks } from "./external-links";

let stop: () => void = () => {};
afterEach(() => {
  stop();
  document.body.innerHTML = "";
});

test.each([
  ["the anchor itself", `<a class="external-link" href="https://example.com/docs" id="t">docs</a>`, true],
  [
    "a child of the anchor",
    `<a class="external-link" href="https://example.com/docs"><span><b id="t">docs</b></span></a>`,
    true,
  ],
  ["an anchor without the class", `<a href="https://example.com/docs" id="t">docs</a>`, false],
  ["a marked anchor without href", `<a class="external-link" id="t">docs</a>`, false],
])("a click on %s", (_name, html, taken) => {
  const openLink = vi.fn(async () => {});
  stop = captureExternalLinks(openLink);
  document.body.innerHTML = html;
  const event = new MouseEvent("click", { bubbles: true, cancelable: true });
  document.getElementById("t")!.dispatchEvent(event);
  expect(event.defaultPrevented).toBe(taken);
  expect(openLink.mock.calls).toEqual(taken ? [["https://example.com/docs"]] : []);
});

test("after teardown clicks navigate as usual", () => {
  const openLink = vi.fn(async () => {});
  captureExternalLinks(openLink)();
  document.body.innerHTML = `<a class="external-link" href="https://example.com/" id="t">x</a>`;
  const event = new MouseEvent("click", { bubbles: true, cancelable: true });
  document.getElementById("t")!.dispatchEvent(event);
  expect(event.defaultPrevented).toBe(false);
  expect(openLink).not.toHaveBeenCalled();
});
