import { useParams } from "@solidjs/router";
import { Show, type JSX } from "solid-js";
import { usePrompt } from "./prompt";
import { PlaceholderScreen } from "./screen";

export default function Session(): JSX.Element {
  const params = useParams();
  const prompt = usePrompt();
  return (
    <PlaceholderScreen name="session">
      <Show when={params.id} fallback={<p data-slot="new-session-draft">{prompt.draft()}</p>}>
        {params.id}
      </Show>
    </PlaceholderScreen>
  );
}
