// The fields of the add and edit forms of the server dialog, with the health
// of the address being typed. Enter submits, Escape goes back to the list.
import { Show, type JSX } from "solid-js";
import type { AppKey, UiKey } from "../i18n/dictionaries";
import type { Params } from "../i18n/translate";
import { TextField } from "../kit/text-field";
import type { HealthRecord } from "./health";
import { ServerHealthIndicator } from "./health-indicator";

/** The dialog's texts; a key the dictionaries lack does not compile. */
export type DialogText = (key: AppKey | UiKey, params?: Params) => string;

/** The fields a user types into. */
export type FormField = "url" | "name" | "username" | "password";

export type FormState = Record<FormField, string> & {
  error: string;
  status: HealthRecord | undefined;
};

/** What a failed health check of a submitted address says. */
export const checkError = (t: DialogText, result: HealthRecord) =>
  result.unauthorized ? t("error.chain.unauthorized") : t("dialog.server.add.error");

export function ServerForm(props: {
  form: FormState;
  set: (field: FormField, value: string) => void;
  onSubmit: () => void;
  onBack: () => void;
  t: DialogText;
  focusPassword?: boolean;
  /** Why the app opened the form, shown above the fields. */
  reason?: string;
}): JSX.Element {
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      props.onBack();
    } else if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      props.onSubmit();
    }
  };
  return (
    <div data-component="server-form" class="flex flex-col gap-3" onKeyDown={onKeyDown}>
      <Show when={props.reason}>
        <p data-slot="server-form-reason" role="alert">
          {props.reason}
        </p>
      </Show>
      <TextField
        label={props.t("dialog.server.add.url")}
        placeholder={props.t("dialog.server.add.placeholder")}
        value={props.form.url}
        onChange={(v) => props.set("url", v)}
        validationState={props.form.error ? "invalid" : undefined}
        error={props.form.error || undefined}
        autofocus={!props.focusPassword}
        ref={(el: HTMLInputElement) => !props.focusPassword && queueMicrotask(() => el.focus?.())}
      />
      <Show when={props.form.status}>
        {(status) => (
          <p data-slot="server-form-status" role="status" class="flex items-center gap-2">
            <ServerHealthIndicator health={status()} />
            <Show when={status().version}>{(v) => `v${v()}`}</Show>
            <Show when={status().unauthorized}>{props.t("dialog.server.add.needsCredentials")}</Show>
          </p>
        )}
      </Show>
      <TextField
        label={props.t("dialog.server.add.name")}
        placeholder={props.t("dialog.server.add.namePlaceholder")}
        value={props.form.name}
        onChange={(v) => props.set("name", v)}
      />
      <TextField
        label={props.t("dialog.server.add.username")}
        placeholder={props.t("dialog.server.add.usernamePlaceholder")}
        value={props.form.username}
        onChange={(v) => props.set("username", v)}
      />
      <TextField
        type="password"
        label={props.t("dialog.server.add.password")}
        placeholder={props.t("dialog.server.add.passwordPlaceholder")}
        value={props.form.password}
        onChange={(v) => props.set("password", v)}
        autofocus={props.focusPassword}
        ref={(el: HTMLInputElement) => props.focusPassword && queueMicrotask(() => el.focus?.())}
      />
    </div>
  );
}
