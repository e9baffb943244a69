// Markdown to HTML through the host's renderer, which runs in safe mode:
// raw HTML is dropped and dangerous link addresses blanked.
import type { JSX } from "solid-js";
import { usePlatform } from "../shell/platform-context";
import { createSimpleContext } from "./context";

export interface MarkdownProps {
  nativeParser: (markdown: string) => Promise<string>;
}

export const { provider: MarkdownProvider, use: useMarkdown } = createSimpleContext({
  name: "Markdown",
  gate: false,
  init: (props: MarkdownProps) => ({
    parse: (markdown: string): Promise<string> => props.nativeParser(markdown),
  }),
});

export function MarkedProviderWithNativeParser(props: { children?: JSX.Element }): JSX.Element {
  const platform = usePlatform();
  return (
    <MarkdownProvider nativeParser={(markdown) => platform.parseMarkdown(markdown)}>{props.children}</MarkdownProvider>
  );
}
