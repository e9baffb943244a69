// The loading view: start-up phase, database migration progress and a
// status line that grows more patient the longer it takes.
import { createEffect, createMemo, createSignal, onCleanup, onMount, type JSX } from "solid-js";
import { render } from "solid-js/web";
import { Splash } from "../kit/logo";
import { desktopLocale, initI18n, t } from "../i18n/desktop";
import { applyDocumentLanguage } from "../i18n/document-language";
import type { InitStep, SqliteMigrationProgress } from "../shell/bindings";
import { startupCalls } from "../shell/platform";
import { Progress } from "./progress";

export const MIGRATING_AFTER_MS = 3000;
export const WAITING_AFTER_MS = 9000;

type Phase = InitStep["phase"];
const STATUS = [
  "desktop.loading.status.initial",
  "desktop.loading.status.migrating",
  "desktop.loading.status.waiting",
] as const;

export function statusKey(phase: Phase | undefined, index: number): string {
  if (phase === "done") return "desktop.loading.status.done";
  if (phase === "sqlite_waiting") return STATUS[index] ?? STATUS[0];
  return STATUS[0];
}

export function progressOf(phase: Phase | undefined, percent: number): number {
  return phase === "done" ? 100 : Math.max(25, Math.min(100, percent));
}

export function LoadingView(): JSX.Element {
  const [phase, setPhase] = createSignal<Phase>();
  const [index, setIndex] = createSignal(0);
  const [percent, setPercent] = createSignal(0);

  // The loading window builds no platform object: only its start-up part.
  void startupCalls.awaitInitialization((step) => setPhase(step.phase)).catch(() => {});

  onMount(() => {
    setIndex(0);
    setPercent(0);
    const timers = [setTimeout(() => setIndex(1), MIGRATING_AFTER_MS), setTimeout(() => setIndex(2), WAITING_AFTER_MS)];
    let stop: (() => void) | undefined;
    let gone = false;
    void startupCalls
      .listenMigrationProgress((event: SqliteMigrationProgress) => {
        if (event.type === "Done") setPercent(100);
        else setPercent(Math.max(0, Math.min(100, event.value)));
      })
      .then((unlisten) => (gone ? unlisten() : (stop = unlisten)));
    onCleanup(() => {
      gone = true;
      timers.forEach(clearTimeout);
      stop?.();
    });
  });

  const progress = createMemo(() => progressOf(phase(), percent()));
  return (
    <div
      data-component="loading-view"
      class="flex h-dvh w-full flex-col items-center justify-center gap-6 bg-[var(--background-base)] text-[var(--text-base)]"
    >
      <Splash class="size-16 animate-pulse" />
      <div class="flex w-60 flex-col items-center gap-3">
        <span data-slot="loading-status" role="status" aria-live="polite" class="w-full truncate text-center">
          {t(statusKey(phase(), index()))}
        </span>
        <Progress
          class="w-full"
          value={progress()}
          aria-label={t("desktop.loading.progressAria")}
          valueLabel={`${Math.round(progress())}%`}
        />
      </div>
    </div>
  );
}

/** Renders once the desktop texts are in place, so that the status line never shows in English first. */
export function mountLoadingView(root: HTMLElement): () => void {
  let dispose: (() => void) | undefined;
  let gone = false;
  void initI18n()
    .catch(() => {})
    .then(() => {
      if (gone) return;
      dispose = render(() => {
        createEffect(() => applyDocumentLanguage(desktopLocale()));
        return <LoadingView />;
      }, root);
    });
  return () => {
    gone = true;
    dispose?.();
  };
}
