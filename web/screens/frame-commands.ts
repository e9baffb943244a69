// The commands the frame around every screen offers: its panels, the
// router's history and a new session in the current directory.
import type { CommandOption } from "../contexts/command";

/** Top-level routes that are not a directory's. */
const NOT_A_DIRECTORY = new Set(["structure", "memory-bank", "loading"]);

/** The directory segment of a route path ("/:dir/..."), or nothing outside a directory. */
export function directorySegmentOf(pathname: string): string | undefined {
  const first = pathname.split("/").find((part) => part !== "");
  return first === undefined || NOT_A_DIRECTORY.has(first) ? undefined : first;
}

export interface FrameCommandDeps {
  t: (key: string) => string | undefined;
  layout: { sidebar: { toggle(): void }; fileTree: { toggle(): void } };
  navigate: (to: string | number) => void;
  pathname: () => string;
}

export function frameCommands(deps: FrameCommandDeps): CommandOption[] {
  const t = (key: string) => deps.t(key) ?? key;
  const segment = directorySegmentOf(deps.pathname());
  return [
    {
      id: "sidebar.toggle",
      title: t("command.sidebar.toggle"),
      category: t("command.category.view"),
      onSelect: () => deps.layout.sidebar.toggle(),
    },
    {
      id: "fileTree.toggle",
      title: t("command.fileTree.toggle"),
      category: t("command.category.view"),
      onSelect: () => deps.layout.fileTree.toggle(),
    },
    {
      id: "common.goBack",
      title: t("common.goBack"),
      category: t("command.category.view"),
      onSelect: () => deps.navigate(-1),
    },
    {
      id: "common.goForward",
      title: t("common.goForward"),
      category: t("command.category.view"),
      onSelect: () => deps.navigate(1),
    },
    {
      id: "session.new",
      title: t("command.session.new"),
      category: t("command.category.session"),
      disabled: segment === undefined,
      onSelect: () => {
        if (segment !== undefined) deps.navigate(`/${segment}/session`);
      },
    },
  ];
}
