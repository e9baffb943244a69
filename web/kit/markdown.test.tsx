import { cleanup, render } from "@solidjs/testing-library";
import { afterEach, describe, expect, it } from "vitest";
import { createPlatform } from "../shell/platform";
import { PlatformProvider } from "../shell/platform-context";
import { installFakeHost } from "../shell/testing/fake-host";
import { MarkedProviderWithNativeParser, useMarkdown } from "./markdown";

afterEach(cleanup);

describe("Markdown provider", () => {
  it("answers the host renderer's HTML and passes its failure on", async () => {
    const host = installFakeHost();
    host.on("parse_markdown_command", ({ markdown }) => {
      if (markdown === "bad") throw "Markdown failed: too deep";
      return `<p>${markdown}</p>`;
    });
    host.on("plugin:os|os_type", () => "linux");
    let parse!: (text: string) => Promise<string>;
    const Grab = () => {
      parse = useMarkdown().parse;
      return null;
    };
    render(() => (
      <PlatformProvider value={createPlatform()}>
        <MarkedProviderWithNativeParser>
          <Grab />
        </MarkedProviderWithNativeParser>
      </PlatformProvider>
    ));
    expect(await parse("**hi**")).toBe("<p>**hi**</p>");
    expect(host.callsOf("parse_markdown_command")).toEqual([{ markdown: "**hi**" }]);
    await expect(parse("bad")).rejects.toBe("Markdown failed: too deep");
  });
});
