// The directory's prompt drafts, one per session view; the new-session view's
// draft is the one a "new-session" deep link fills. Others hand a draft to a
// directory with `offerPromptDraft`: its Prompt context takes it as it mounts,
// or at once when it is already mounted.
import { createEffect, untrack } from "solid-js";
import { createStore, produce } from "solid-js/store";
import { createSimpleContext } from "../kit/context";
import { useData } from "../kit/data";

/** The session key of the new-session view's draft. */
export const NEW_SESSION_DRAFT = "new";

const [offered, setOffered] = createStore<Record<string, string>>({});

export function offerPromptDraft(directory: string, text: string): void {
  setOffered(directory, text);
}

function createPrompt() {
  const data = useData();
  const [drafts, setDrafts] = createStore<Record<string, string>>({});
  createEffect(() => {
    const directory = data.directory;
    const text = offered[directory];
    if (text === undefined) return;
    untrack(() => {
      setDrafts(NEW_SESSION_DRAFT, text);
      setOffered(produce((all) => void delete all[directory]));
    });
  });
  return {
    draft: (session: string = NEW_SESSION_DRAFT) => drafts[session] ?? "",
    setDraft: (text: string, session: string = NEW_SESSION_DRAFT) => setDrafts(session, text),
  };
}

export const { provider: PromptProvider, use: usePrompt } = createSimpleContext({
  name: "Prompt",
  gate: false,
  init: createPrompt,
});
