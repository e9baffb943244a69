import { useParams } from "@solidjs/router";
import { createEffect, Show, type JSX } from "solid-js";
import { useSync } from "../sync/providers";
import { usePrompt } from "../contexts/prompt";
import { PlaceholderScreen } from "./screen";

export default function Session(): JSX.Element {
  const params = useParams();
  const prompt = usePrompt();
  const sync = useSync();
  // A session opened by its address may not be in the listed page yet.
  createEffect(() => {
    const id = params.id;
    if (id && !sync.session.get(id)) void sync.session.sync(id).catch(() => undefined);
  });
  return (
    <PlaceholderScreen name="session">
      <Show when={params.id} fallback={<p data-slot="new-session-draft">{prompt.draft()}</p>}>
        {(id) => <h1 data-slot="session-title">{sync.session.get(id())?.title || id()}</h1>}
      </Show>
    </PlaceholderScreen>
  );
}
