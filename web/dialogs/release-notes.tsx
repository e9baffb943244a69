// The paged dialog of release highlights. Titles and descriptions come from
// a published document: they are rendered as text only.
import { createSignal, For, Show, type JSX } from "solid-js";
import { Dialog, useDialog } from "../kit/dialog";
import { Button } from "../kit/button";
import { useI18n } from "../kit/i18n";
import { withEnglish } from "../contexts/english";
import type { Highlight } from "../contexts/release-notes";
import { useSettings } from "../contexts/settings";

export function DialogReleaseNotes(props: { highlights: Highlight[] }): JSX.Element {
  const dialog = useDialog();
  const settings = useSettings();
  const t = withEnglish(useI18n().t);
  const [index, setIndex] = createSignal(0);
  const count = () => props.highlights.length;
  const current = () => props.highlights[index()];
  const last = () => index() >= count() - 1;
  const go = (i: number) => setIndex(Math.min(count() - 1, Math.max(0, i)));

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "ArrowLeft") go(index() - 1);
    else if (event.key === "ArrowRight") go(index() + 1);
    else return;
    event.preventDefault();
  };

  return (
    <Dialog size="large" fit>
      <div
        data-component="release-notes"
        style={{ width: "min(calc(100vw - 40px), 720px)", height: "min(calc(100vh - 40px), 400px)" }}
        onKeyDown={onKeyDown}
      >
        <div data-slot="release-notes-text">
          <h2 data-slot="release-notes-title">{current()?.title}</h2>
          <p data-slot="release-notes-description">{current()?.description}</p>
          <div data-slot="release-notes-actions">
            <Show
              when={last()}
              fallback={
                <Button variant="primary" autofocus onClick={() => go(index() + 1)}>
                  {t("dialog.releaseNotes.action.next")}
                </Button>
              }
            >
              <Button variant="primary" autofocus onClick={() => dialog.close()}>
                {t("dialog.releaseNotes.action.getStarted")}
              </Button>
            </Show>
            <Button
              variant="ghost"
              size="small"
              onClick={() => {
                settings.general.setReleaseNotes(false);
                dialog.close();
              }}
            >
              {t("dialog.releaseNotes.action.hideFuture")}
            </Button>
          </div>
          <Show when={count() > 1}>
            <div data-slot="release-notes-markers">
              <For each={props.highlights}>
                {(highlight, i) => (
                  <button
                    type="button"
                    data-slot="release-notes-marker"
                    aria-label={highlight.title}
                    aria-current={i() === index() ? "step" : undefined}
                    data-current={i() === index() ? "" : undefined}
                    onClick={() => go(i())}
                  />
                )}
              </For>
            </div>
          </Show>
        </div>
        <Show when={current()?.media}>
          {(media) => (
            <div data-slot="release-notes-media">
              <Show
                when={media().type === "video"}
                fallback={<img src={media().src} alt={media().alt || t("dialog.releaseNotes.media.alt")} />}
              >
                <video src={media().src} muted loop autoplay playsinline />
              </Show>
            </div>
          )}
        </Show>
      </div>
    </Dialog>
  );
}
