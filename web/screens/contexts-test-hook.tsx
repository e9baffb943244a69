// The system tests reach the application contexts through the page's test
// hook; nothing is added when the host is not under their WebDriver.
import type { JSX } from "solid-js";
import { useDialog } from "../kit/dialog";
import { showToast } from "../kit/toast";
import { useCommand } from "../contexts/command";
import { useLayout } from "../contexts/layout";
import type { Highlight } from "../contexts/release-notes";
import { useSettings } from "../contexts/settings";
import { DialogReleaseNotes } from "../dialogs/release-notes";
import { useLanguage } from "../i18n/language";
import { testHook } from "../shell/halvi-global";

export function ContextsTestHook(): JSX.Element {
  const hooks = testHook();
  if (hooks) {
    const dialog = useDialog();
    Object.assign(hooks, {
      settings: useSettings(),
      layout: useLayout(),
      command: useCommand(),
      language: useLanguage(),
      // The release notes show only after an update; the tests open them with their own highlights.
      openReleaseNotes: (highlights: Highlight[]) => dialog.show(() => <DialogReleaseNotes highlights={highlights} />),
      toast: showToast,
    });
  }
  return null;
}
