// The folder picker for opening a project. The folder may live on a remote
// server, so it browses the active server's file system through the sidecar
// rather than the desktop's own folder chooser.
import { createMemo, createSignal, type JSX } from "solid-js";
import { Dialog, useDialog } from "../kit/dialog";
import { useLanguage } from "../i18n/language";
import { FileIcon } from "../kit/file-icon";
import { fuzzyFilter } from "../kit/fuzzy";
import { List, type ListRef } from "../kit/list";
import { folderName, modeOf, normalizePath, trimPath } from "./directory-paths";
import {
  cleanText,
  completionText,
  createDirectorySearch,
  directoryRow,
  displayPath,
  exactRow,
  recentProjects,
  typedTarget,
  type DirectoryRow,
  type StartPaths,
} from "./directory-search";
import { useDirectoryPickerSource, type DirectoryPickerSource } from "./directory-source";

export interface DialogSelectDirectoryProps {
  title?: string;
  multiple?: boolean;
  onSelect: (result: string | string[]) => void;
  /** Where the dialog reads paths, projects and folders; the application's when absent. */
  source?: DirectoryPickerSource;
}

const GROUP_ORDER = { recent: 0, folders: 1 } as const;

/** The shown path split where its folder name begins; the home folder shows as "~/". */
function PathLabel(props: { path: string }): JSX.Element {
  const parts = createMemo(() => {
    const path = props.path;
    if (path === "~") return { parent: "", name: "~" };
    const name = folderName(path);
    if (name === path) return { parent: "", name: path.endsWith("/") ? path.slice(0, -1) : path };
    return { parent: path.slice(0, path.length - name.length), name };
  });
  return (
    <span data-slot="directory-path" dir="ltr" class="flex min-w-0 items-baseline">
      <span data-slot="directory-parent" class="truncate text-(--text-weak)">
        {parts().parent}
      </span>
      <span data-slot="directory-name" class="shrink-0">
        {parts().name}/
      </span>
    </span>
  );
}

export function DialogSelectDirectory(props: DialogSelectDirectoryProps): JSX.Element {
  const dialog = useDialog();
  const language = useLanguage();
  const t = (key: Parameters<typeof language.t>[0]) => language.t(key) ?? key;
  const source = props.source ?? useDirectoryPickerSource();
  const finder = createDirectorySearch({ client: source.client, paths: () => source.paths() });
  const [home, setHome] = createSignal(source.paths().home);
  const [start, setStart] = createSignal<StartPaths>(source.paths());
  const [typed, setTyped] = createSignal("");
  let list: ListRef | undefined;

  void finder.start().then((paths) => {
    setStart(paths);
    setHome(paths.home);
  });

  // Read once per opening: the sessions of stores that already exist.
  const recent = createMemo(() =>
    recentProjects(source.projects(), (directory) => source.sessions(directory)).map((project) =>
      directoryRow(
        project.worktree,
        "recent",
        home(),
        project.name || folderName(trimPath(normalizePath(project.worktree))),
      ),
    ),
  );

  const items = async (filter: string): Promise<DirectoryRow[]> => {
    const found = await finder.search(filter);
    setStart(await finder.start());
    // An overtaken search gives way; the list keeps only its latest answer.
    if (found === undefined) throw new Error("overtaken");
    const text = cleanText(filter);
    const recents = fuzzyFilter(text, recent(), (row) => row.search);
    const listed = new Set(recents.map((row) => row.absolute));
    const folders = found.filter((path) => !listed.has(path)).map((path) => directoryRow(path, "folders", home()));
    return [...recents, ...folders];
  };

  // With the agent down there are no folders to find: say which server does not answer.
  const emptyMessage = () => {
    if (source.credentialsRefused?.()) return t("error.chain.unauthorized");
    const down = source.unreachable?.();
    if (down !== undefined) return language.t("app.server.unreachable", { server: down }) ?? down;
    return t("dialog.directory.empty");
  };

  const choose = (row: DirectoryRow) => {
    props.onSelect(props.multiple ? [row.absolute] : row.absolute);
    dialog.close();
  };

  const onKeyEvent = (event: KeyboardEvent, active: DirectoryRow | undefined) => {
    if (event.key !== "Tab" || event.shiftKey || !active) return;
    event.preventDefault();
    list?.setFilter(completionText(active.absolute, home(), typed()));
  };

  return (
    <Dialog title={props.title ?? t("command.project.open")} size="large">
      <div data-component="dialog-select-directory" class="flex min-h-0 flex-col">
        <List<DirectoryRow>
          items={items}
          key={(row) => row.absolute}
          prefiltered
          groupBy={(row) => row.group}
          sortGroupsBy={(a, b) =>
            GROUP_ORDER[a.category as DirectoryRow["group"]] - GROUP_ORDER[b.category as DirectoryRow["group"]]
          }
          groupHeader={(group) => t(group.category === "recent" ? "home.recentProjects" : "command.project.open")}
          search={{ placeholder: t("dialog.directory.search.placeholder"), autofocus: true }}
          emptyMessage={emptyMessage()}
          loadingMessage={t("common.loading")}
          // The folder the text names, wherever the "~" rule or the matching ranked it.
          highlight={(rows, filter) => exactRow(rows, typedTarget(filter, start()))}
          onFilter={setTyped}
          onKeyEvent={onKeyEvent}
          onSelect={choose}
          ref={(ref) => (list = ref)}
        >
          {(row) => (
            <div data-slot="directory-row" class="flex min-w-0 items-center gap-2">
              <FileIcon node={{ path: row.absolute, type: "directory" }} class="shrink-0" />
              <PathLabel path={displayPath(row.absolute, home(), modeOf(cleanText(typed())))} />
            </div>
          )}
        </List>
      </div>
    </Dialog>
  );
}
