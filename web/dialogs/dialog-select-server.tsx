// The server dialog: choose, add, edit and remove servers, see their health
// and pick the default server the desktop connects to at its next start. This
// is the dialog's frame and mode; the list, the two forms and the health
// polling are pieces of their own.
import { createEffect, Match, on, onCleanup, Show, Switch, type Component, type JSX } from "solid-js";
import { useLanguage } from "../i18n/language";
import { Button, IconButton } from "../kit/button";
import { showToast } from "../kit/toast";
import { pushLayer } from "../kit/layers";
import { usePlatform } from "../shell/platform-context";
import { createAddServerForm } from "../server/add-server-form";
import { createListedHealth } from "../server/dialog-health";
import { useDefaultServer } from "../server/dialog-state";
import { createEditServerForm } from "../server/edit-server-form";
import { ServerIdentity, type ServerEntry, type ServerKey } from "../server/entry";
import { useCheckServerHealth } from "../server/health";
import { useServer } from "../server/server";
import { ServerForm, type DialogText } from "../server/server-form";
import { ServerList } from "../server/server-list";
import { refused } from "../server/server-row";

export interface DialogFrameProps {
  title: JSX.Element;
  action?: JSX.Element;
  children?: JSX.Element;
}

export interface DialogSelectServerProps {
  onClose?: () => void;
  /** Goes to a route of the application (the dialog lives outside the router). */
  onNavigate?: (path: string) => void;
  /** The shared dialog frame of the shell. */
  Frame?: Component<DialogFrameProps>;
  /** Opens straight into the edit form of this server, at its password. */
  askPassword?: ServerKey;
}

const PlainFrame: Component<DialogFrameProps> = (props) => (
  <section data-component="dialog" role="dialog" aria-label={typeof props.title === "string" ? props.title : undefined}>
    <header data-slot="dialog-header">
      {props.action}
      <h2 data-slot="dialog-title">{props.title}</h2>
    </header>
    <div data-slot="dialog-body">{props.children}</div>
  </section>
);

export function DialogSelectServer(props: DialogSelectServerProps): JSX.Element {
  const server = useServer();
  const platform = usePlatform();
  const language = useLanguage();
  const t: DialogText = (key, params) => language.t(key, params) ?? key;
  const check = useCheckServerHealth();
  const defaults = useDefaultServer(platform, t("common.requestFailed"));
  const Frame = props.Frame ?? PlainFrame;
  const { health, currentKey, rows } = createListedHealth(server, check);

  function tellIfSessionOnly(key: ServerKey, password: string | undefined): void {
    if (!password) return;
    void server.passwordStored(key).then((kept) => {
      if (kept === "session" || kept === "failed")
        showToast({
          variant: "warning",
          title: t("dialog.server.title"),
          description: t("dialog.server.password.sessionOnly"),
        });
    });
  }

  function select(entry: ServerEntry, isNew = false): void {
    const key = ServerIdentity.key(entry);
    if (refused(health()[key])) return;
    props.onClose?.();
    if (isNew) {
      const stored = server.add(entry);
      if (stored) tellIfSessionOnly(ServerIdentity.key(stored), stored.http.password ?? undefined);
      props.onNavigate?.("/");
      return;
    }
    props.onNavigate?.("/");
    server.setActive(key);
  }

  const add = createAddServerForm({ check, t, onAdded: (entry) => select(entry, true) });
  const edit = createEditServerForm({
    server,
    defaults,
    check,
    t,
    onSaved: ({ key, password, before }) => {
      tellIfSessionOnly(key, password);
      // Opened only to ask for the password: done once it is taken.
      if (props.askPassword === before) props.onClose?.();
    },
  });

  if (props.askPassword) {
    const entry = server.list().find((e) => ServerIdentity.key(e) === props.askPassword && e.type === "http");
    if (entry) edit.start(entry, true);
  }
  // Follows the server: a refusal found after the form opened says so.
  const askedWhy = () => {
    const why = props.askPassword ? server.passwordReason(props.askPassword) : undefined;
    if (why === "refused") return t("dialog.server.password.refused");
    return why === "missing" ? t("dialog.server.password.missing") : t("dialog.server.status.needsPassword");
  };

  function removeEntry(entry: ServerEntry): void {
    const key = ServerIdentity.key(entry);
    server.remove(entry.http.url);
    if (defaults.value() === key) void defaults.setDefault(null);
  }

  const mode = () => (edit.shown() ? "edit" : add.shown() ? "add" : "list");
  const back = () => (edit.shown() ? edit.reset() : add.reset());
  const busy = () => add.form.adding || edit.form.busy;
  // A form is a layer above the list: Escape goes back to the list, a second one closes the dialog.
  createEffect(
    on(mode, (now) => {
      if (now !== "list") onCleanup(pushLayer({ onEscape: back }));
    }),
  );

  const title = () => (
    <Switch>
      <Match when={mode() === "list"}>{t("dialog.server.title")}</Match>
      <Match when={mode() === "add"}>{t("dialog.server.add.title")}</Match>
      <Match when={mode() === "edit"}>{t("dialog.server.edit.title")}</Match>
    </Switch>
  );

  return (
    <Frame
      title={title()}
      action={
        <Show when={mode() !== "list"}>
          <IconButton icon="arrow-left" variant="ghost" aria-label={t("common.goBack")} onClick={back} />
        </Show>
      }
    >
      <div data-component="dialog-select-server" data-mode={mode()} class="flex flex-col gap-3">
        <Switch>
          <Match when={mode() === "list"}>
            <ServerList
              rows={rows()}
              health={health}
              currentKey={currentKey}
              defaults={defaults}
              needsPassword={server.needsPassword}
              t={t}
              onSelect={(entry) => select(entry)}
              onEdit={edit.start}
              onRemove={removeEntry}
            />
          </Match>
          <Match when={mode() === "add"}>
            <ServerForm form={add.form} set={add.set} onSubmit={() => void add.submit()} onBack={back} t={t} />
          </Match>
          <Match when={mode() === "edit"}>
            <ServerForm
              form={edit.form}
              focusPassword={!!props.askPassword}
              reason={edit.form.asked ? askedWhy() : undefined}
              set={edit.set}
              onSubmit={() => void edit.submit()}
              onBack={back}
              t={t}
            />
          </Match>
        </Switch>
        <footer data-slot="dialog-select-server-footer" class="flex justify-end">
          <Show
            when={mode() !== "list"}
            fallback={
              <Button variant="primary" icon="plus" onClick={add.show}>
                {t("dialog.server.add.button")}
              </Button>
            }
          >
            <Button
              variant="primary"
              disabled={busy()}
              onClick={() => void (mode() === "edit" ? edit.submit() : add.submit())}
            >
              {busy()
                ? t("dialog.server.add.checking")
                : mode() === "edit"
                  ? t("common.save")
                  : t("dialog.server.add.button")}
            </Button>
          </Show>
        </footer>
      </div>
    </Frame>
  );
}
