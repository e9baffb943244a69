// The system tests reach the application contexts through the page's test
// hook; nothing is added when the host is not under their WebDriver.
import type { JSX } from "solid-js";
import { useCommand } from "../contexts/command";
import { useLayout } from "../contexts/layout";
import { useSettings } from "../contexts/settings";

export function ContextsTestHook(): JSX.Element {
  const hooks = (window as unknown as { __halviTest?: Record<string, unknown> }).__halviTest;
  if (hooks) Object.assign(hooks, { settings: useSettings(), layout: useLayout(), command: useCommand() });
  return null;
}
