// What a deep link asks for, and acting on it: "open-project" opens the
// directory's project and goes to it; "new-session" also goes to its
// new-session route with the link's prompt as the draft. A link that cannot
// be read, or names a folder the server cannot list, changes nothing and is
// reported once.
import { base64Encode } from "../shell/base64";

export type DeepLinkAction =
  { kind: "open-project"; directory: string } | { kind: "new-session"; directory: string; prompt: string };

/** The action of a `halvi://` link, or nothing for a link that is not one. */
export function parseDeepLink(link: string): DeepLinkAction | undefined {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return undefined;
  }
  if (url.protocol !== "halvi:") return undefined;
  // "halvi://open-project?..." names the action as the host; "halvi:open-project?..." as the path.
  const kind = (url.hostname || url.pathname).replace(/^\/+|\/+$/g, "");
  const directory = url.searchParams.get("directory") ?? "";
  if (directory.trim() === "") return undefined;
  if (kind === "open-project") return { kind, directory };
  if (kind === "new-session") return { kind, directory, prompt: url.searchParams.get("prompt") ?? "" };
  return undefined;
}

export interface DeepLinkDeps {
  /** Whether the server can list the folder. */
  known(directory: string): Promise<boolean>;
  /** The folder as the server resolves it (the directory route's own lookup); as spelled when absent. */
  resolve?(directory: string): Promise<string>;
  openProject(directory: string): void | Promise<void>;
  navigate(href: string): void;
  setDraft(directory: string, text: string): void;
  fail(link: string): void;
}

/**
 * A queue that acts on links one after another, in the order they came, each
 * once, whatever the time the server takes to answer for one of them.
 */
export function createDeepLinkQueue(deps: DeepLinkDeps): (links: readonly string[]) => Promise<void> {
  let tail: Promise<void> = Promise.resolve();
  const act = async (link: string) => {
    const action = parseDeepLink(link);
    if (!action || !(await deps.known(action.directory).catch(() => false))) return deps.fail(link);
    // The draft is read under the folder the route resolves to, so it is kept under that one.
    const directory = (await deps.resolve?.(action.directory).catch(() => undefined)) || action.directory;
    void deps.openProject(directory);
    const segment = base64Encode(directory);
    if (action.kind === "open-project") return deps.navigate(`/${segment}`);
    deps.setDraft(directory, action.prompt);
    deps.navigate(`/${segment}/session`);
  };
  return (links) => {
    for (const link of links) tail = tail.then(() => act(link));
    return tail;
  };
}
