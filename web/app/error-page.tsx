// What the window shows when the application fails to load or render.
import { createSignal, Show, type JSX } from "solid-js";
import type { KeyArg } from "../i18n/dictionaries";
import { useLanguage, type LanguageKey } from "../i18n/language";
import { Button } from "../kit/button";
import { Logo } from "../kit/logo";
import { TextField } from "../kit/text-field";
import { usePlatform } from "../shell/platform-context";
import { formatError, thrownValue } from "./format-error";

export function ErrorPage(props: { error: unknown }): JSX.Element {
  const platform = usePlatform();
  const language = useLanguage();
  const t = <S extends string>(key: KeyArg<LanguageKey, S>, params?: Record<string, unknown>) =>
    language.t<S>(key, params) ?? key;
  const [checking, setChecking] = createSignal(false);
  const [failure, setFailure] = createSignal<string>();

  const run = async (action: () => Promise<unknown>) => {
    setFailure(undefined);
    try {
      await action();
    } catch (e) {
      setFailure(formatError(e, language.t));
    }
  };
  const checkUpdates = async () => {
    setChecking(true);
    await run(() => platform.checkUpdate());
    setChecking(false);
  };

  return (
    <div
      data-component="error-page"
      class="flex h-dvh w-full flex-col items-center justify-center gap-4 overflow-hidden bg-[var(--background-base)] p-8 text-[var(--text-base)]"
    >
      <Logo class="w-40" />
      <h1 data-slot="error-page-title" class="text-lg text-[var(--text-strong)]">
        {t("error.page.title")}
      </h1>
      <p data-slot="error-page-description">{t("error.page.description")}</p>
      <TextField
        class="error-page-details w-full max-w-3xl"
        label={t("error.page.details.label")}
        value={formatError(thrownValue(props.error), language.t)}
        readOnly
        copyable
        multiline
      />
      <div data-slot="error-page-actions" class="flex gap-2">
        <Button variant="primary" onClick={() => void run(() => platform.restart())}>
          {t("error.page.action.restart")}
        </Button>
        <Button disabled={checking()} onClick={() => void checkUpdates()}>
          {checking() ? t("error.page.action.checking") : t("error.page.action.checkUpdates")}
        </Button>
      </div>
      <Show when={failure()}>
        <p data-slot="error-page-failure" role="alert" class="text-[var(--text-danger,#e5484d)]">
          {failure()}
        </p>
      </Show>
      <Show when={platform.version}>
        <p data-slot="error-page-version" class="text-[var(--text-weak,inherit)]">
          {t("error.page.version", { version: platform.version })}
        </p>
      </Show>
    </div>
  );
}
