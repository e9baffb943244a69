// The server dialog: choose, add, edit and remove servers, see their health
// and pick the default server the desktop connects to at its next start.
import {
  createEffect,
  createMemo,
  createSignal,
  Match,
  onCleanup,
  Show,
  Switch,
  type Component,
  type JSX,
} from "solid-js";
import { createStore } from "solid-js/store";
import { Button, Icon, IconButton, showToast } from "../kit";
import { DropdownMenu } from "../kit/dropdown-menu";
import { List } from "../kit/list";
import { TextField } from "../kit/text-field";
import { Tooltip } from "../kit/tooltip";
import { useLanguage } from "../i18n/language";
import { tr } from "../sdk/errors";
import { usePlatform } from "../shell/platform-context";
import { normalizeServerUrl, serverName, ServerIdentity, type ServerEntry, type ServerKey } from "./entry";
import { useCheckServerHealth, type HealthRecord } from "./health";
import { useServer } from "./server";
import { createHealthMap, orderByHealth, useDefaultServer, useServerPreview } from "./dialog-state";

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

const SESSION_ONLY =
  "No secret storage answered, so this password is kept only until the app closes. It will be asked for again next time.";

/** Known to be down; a server that only wants credentials is not. */
const refused = (health: HealthRecord | undefined) => health?.healthy === false && !health.unauthorized;

const PlainFrame: Component<DialogFrameProps> = (props) => (
  <section data-component="dialog" role="dialog" aria-label={typeof props.title === "string" ? props.title : undefined}>
    <header data-slot="dialog-header">
      {props.action}
      <h2 data-slot="dialog-title">{props.title}</h2>
    </header>
    <div data-slot="dialog-body">{props.children}</div>
  </section>
);

export function ServerHealthIndicator(props: { health?: HealthRecord }): JSX.Element {
  const state = () =>
    props.health === undefined || props.health.unauthorized
      ? "unknown"
      : props.health.healthy
        ? "healthy"
        : "unhealthy";
  return (
    <span
      data-component="server-health-indicator"
      data-health={state()}
      class="inline-block size-1.5 shrink-0 rounded-full"
      classList={{
        "bg-(--icon-success-base)": state() === "healthy",
        "bg-(--icon-critical-base)": state() === "unhealthy",
        "bg-(--border-weak-base)": state() === "unknown",
      }}
    />
  );
}

export function ServerRow(props: {
  entry: ServerEntry;
  health?: HealthRecord;
  badge?: string;
  showCredentials?: boolean;
  noUsername: string;
  dimmed?: boolean;
  /** The text that marks a server whose password must be given again. */
  needsPassword?: string;
}): JSX.Element {
  const version = () => (props.health?.version ? `v${props.health.version}` : undefined);
  const tooltip = () => [serverName(props.entry, true), version()].filter(Boolean).join(" ");
  // Measured as the name is laid out, and again whenever its box changes.
  const [truncated, setTruncated] = createSignal(false);
  const watchName = (name: HTMLSpanElement) => {
    const measure = () => setTruncated(name.scrollWidth > name.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(name);
    onCleanup(() => observer.disconnect());
  };
  return (
    <div data-component="server-row" class="flex min-w-0 items-center gap-2" classList={{ "opacity-50": props.dimmed }}>
      <Tooltip value={tooltip()} inactive={!props.entry.displayName && !truncated()}>
        <span ref={watchName} data-slot="server-row-name" class="truncate">
          {serverName(props.entry)}
        </span>
      </Tooltip>
      <Show when={props.badge ?? version()}>{(text) => <span data-slot="server-row-badge">{text()}</span>}</Show>
      <Show when={props.needsPassword}>
        <span data-slot="server-row-needs-password">{props.needsPassword}</span>
      </Show>
      <Show when={props.showCredentials && props.entry.type === "http"}>
        <span data-slot="server-row-credentials" class="text-(--text-weak)">
          {props.entry.http.username || props.noUsername}
          <Show when={props.entry.http.password}> ••••••••</Show>
        </span>
      </Show>
    </div>
  );
}

interface FormState {
  url: string;
  name: string;
  username: string;
  password: string;
  error: string;
  status: HealthRecord | undefined;
}

function ServerForm(props: {
  form: FormState;
  set: (field: keyof FormState, value: string) => void;
  onSubmit: () => void;
  onBack: () => void;
  t: (key: string) => string;
  focusPassword?: boolean;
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

const emptyAdd = () => ({
  url: "",
  name: "",
  username: "ostrapod",
  password: "",
  error: "",
  status: undefined as HealthRecord | undefined,
  adding: false,
  showForm: false,
});
const emptyEdit = () => ({
  id: "",
  url: "",
  name: "",
  username: "",
  password: "",
  error: "",
  status: undefined as HealthRecord | undefined,
  busy: false,
});

export function DialogSelectServer(props: DialogSelectServerProps): JSX.Element {
  const server = useServer();
  const platform = usePlatform();
  const language = useLanguage();
  const t = (key: string, params?: Record<string, string | number>) => language.t(key as never, params) ?? key;
  const check = useCheckServerHealth();
  const defaults = useDefaultServer(platform, t("common.requestFailed"));
  const [add, setAdd] = createStore(emptyAdd());
  const [edit, setEdit] = createStore(emptyEdit());
  const Frame = props.Frame ?? PlainFrame;

  const items = createMemo(
    () => {
      const current = server.current();
      const rest = server.list().filter((e) => !current || ServerIdentity.key(e) !== ServerIdentity.key(current));
      return current ? [current, ...rest] : rest;
    },
    [],
    { equals: (a, b) => a.length === b.length && a.every((e, i) => JSON.stringify(e) === JSON.stringify(b[i])) },
  );
  const health = createHealthMap(items, check);
  const currentKey = () => {
    const c = server.current();
    return c ? ServerIdentity.key(c) : undefined;
  };
  // Rows carry the texts the list's filter matches.
  const rows = createMemo(() =>
    orderByHealth(items(), currentKey(), health()).map((entry) => ({
      entry,
      url: entry.http.url,
      name: serverName(entry),
    })),
  );

  useServerPreview(
    {
      url: () => add.url,
      busy: () => add.adding,
      setStatus: (s) => setAdd("status", s),
    },
    check,
  );
  useServerPreview(
    {
      url: () => edit.url,
      busy: () => edit.busy,
      setStatus: (s) => setEdit("status", s),
    },
    check,
  );

  // The edit form closes when its entry leaves the list.
  createEffect(() => {
    if (edit.id && !server.list().some((e) => e.http.url === edit.id)) setEdit(emptyEdit());
  });

  const checkError = (result: HealthRecord) =>
    result.unauthorized ? t("error.chain.unauthorized") : t("dialog.server.add.error");

  const mode = () => (edit.id ? "edit" : add.showForm ? "add" : "list");

  function tellIfSessionOnly(key: ServerKey, password: string | undefined): void {
    if (!password) return;
    void server.passwordStored(key).then((kept) => {
      if (kept === "session" || kept === "failed")
        showToast({
          variant: "warning",
          title: t("dialog.server.title"),
          description: tr(language.t as never, "dialog.server.password.sessionOnly", SESSION_ONLY),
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

  async function submitAdd(): Promise<void> {
    if (add.adding) return;
    const url = normalizeServerUrl(add.url);
    if (!url) return void setAdd(emptyAdd());
    const password = add.password;
    const entry: ServerEntry = {
      type: "http",
      http: { url, ...(password ? { password } : {}), ...(password && add.username ? { username: add.username } : {}) },
      ...(add.name.trim() ? { displayName: add.name.trim() } : {}),
    };
    setAdd({ adding: true, error: "" });
    const result = await check(entry.http);
    if (!result.healthy) return void setAdd({ adding: false, error: checkError(result) });
    setAdd(emptyAdd());
    select(entry, true);
  }

  // The saved password stays in the edit form only while the address is the
  // saved one: it never goes to another host unless typed again.
  let savedPassword = "";
  let passwordTyped = false;
  function setEditField(field: keyof FormState, value: string): void {
    if (edit.busy) return;
    if (field === "password") passwordTyped = true;
    if (field === "url" && !passwordTyped)
      setEdit("password", normalizeServerUrl(value) === edit.id ? savedPassword : "");
    setEdit(field, value as never);
  }

  function startEdit(entry: ServerEntry): void {
    savedPassword = entry.http.password ?? "";
    passwordTyped = false;
    setEdit({
      ...emptyEdit(),
      id: entry.http.url,
      url: entry.http.url,
      name: entry.displayName ?? "",
      username: entry.http.username ?? "",
      password: entry.http.password ?? "",
    });
  }

  if (props.askPassword) {
    const entry = server.list().find((e) => ServerIdentity.key(e) === props.askPassword && e.type === "http");
    if (entry) startEdit(entry);
  }

  async function submitEdit(): Promise<void> {
    if (edit.busy) return;
    const original = server.list().find((e) => e.http.url === edit.id);
    const url = normalizeServerUrl(edit.url);
    if (!url || !original) return void setEdit(emptyEdit());
    const name = edit.name.trim() || undefined;
    const username = edit.username || undefined;
    const password = edit.password || undefined;
    if (
      url === original.http.url &&
      name === original.displayName &&
      username === (original.http.username || undefined) &&
      password === (original.http.password || undefined)
    )
      return void setEdit(emptyEdit());
    const entry: ServerEntry = {
      type: "http",
      http: { url, ...(username ? { username } : {}), ...(password ? { password } : {}) },
      ...(name ? { displayName: name } : {}),
    };
    setEdit({ busy: true, error: "" });
    const result = await check(entry.http);
    if (!result.healthy) return void setEdit({ busy: false, error: checkError(result) });
    const previous = server.key();
    const wasActive = previous === original.http.url;
    server.add(entry);
    if (url !== original.http.url) {
      server.setActive(wasActive ? url : previous);
      server.remove(original.http.url);
      if (defaults.value() === original.http.url) void defaults.setDefault(url);
    } else server.setActive(previous);
    tellIfSessionOnly(url, password);
    setEdit(emptyEdit());
    // Opened only to ask for the password: done once it is taken.
    if (props.askPassword === original.http.url) props.onClose?.();
  }

  function removeEntry(entry: ServerEntry): void {
    const key = ServerIdentity.key(entry);
    server.remove(entry.http.url);
    if (defaults.value() === key) void defaults.setDefault(null);
  }

  const back = () => (edit.id ? setEdit(emptyEdit()) : setAdd(emptyAdd()));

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
            <List
              items={rows()}
              key={(row) => row.url}
              filterKeys={["name", "url"]}
              search={{ placeholder: t("dialog.server.search.placeholder"), autofocus: true }}
              emptyMessage={t("dialog.server.empty")}
              noInitialSelection
              onSelect={(row) => select(row.entry)}
            >
              {(row) => {
                const entry = row.entry;
                const key = ServerIdentity.key(entry);
                const isDefault = () => defaults.value() === key;
                return (
                  <div data-slot="server-item" data-key={key} class="flex w-full items-center gap-2">
                    <ServerHealthIndicator health={health()[key]} />
                    <ServerRow
                      entry={entry}
                      health={health()[key]}
                      badge={isDefault() ? t("dialog.server.status.default") : undefined}
                      showCredentials
                      noUsername={t("server.row.noUsername")}
                      dimmed={refused(health()[key])}
                      needsPassword={
                        server.needsPassword(key) || health()[key]?.unauthorized
                          ? t("dialog.server.status.needsPassword")
                          : undefined
                      }
                    />
                    <Show when={currentKey() === key}>
                      <Icon name="check" data-slot="server-item-current" />
                    </Show>
                    <Show when={entry.type === "http"}>
                      <DropdownMenu>
                        <DropdownMenu.Trigger
                          as={IconButton}
                          icon="dots-horizontal"
                          variant="ghost"
                          aria-label={serverName(entry)}
                          onClick={(e: MouseEvent) => e.stopPropagation()}
                        />
                        <DropdownMenu.Portal>
                          <DropdownMenu.Content>
                            <DropdownMenu.Item onSelect={() => startEdit(entry)}>
                              <DropdownMenu.ItemLabel>{t("dialog.server.menu.edit")}</DropdownMenu.ItemLabel>
                            </DropdownMenu.Item>
                            <Show when={defaults.canSet && !isDefault()}>
                              <DropdownMenu.Item onSelect={() => void defaults.setDefault(key)}>
                                <DropdownMenu.ItemLabel>{t("dialog.server.menu.default")}</DropdownMenu.ItemLabel>
                              </DropdownMenu.Item>
                            </Show>
                            <Show when={defaults.canSet && isDefault()}>
                              <DropdownMenu.Item onSelect={() => void defaults.setDefault(null)}>
                                <DropdownMenu.ItemLabel>{t("dialog.server.menu.defaultRemove")}</DropdownMenu.ItemLabel>
                              </DropdownMenu.Item>
                            </Show>
                            <DropdownMenu.Separator />
                            <DropdownMenu.Item onSelect={() => removeEntry(entry)}>
                              <DropdownMenu.ItemLabel>{t("dialog.server.menu.delete")}</DropdownMenu.ItemLabel>
                            </DropdownMenu.Item>
                          </DropdownMenu.Content>
                        </DropdownMenu.Portal>
                      </DropdownMenu>
                    </Show>
                  </div>
                );
              }}
            </List>
          </Match>
          <Match when={mode() === "add"}>
            <ServerForm
              form={add}
              set={(f, v) => !add.adding && setAdd(f, v as never)}
              onSubmit={() => void submitAdd()}
              onBack={back}
              t={t}
            />
          </Match>
          <Match when={mode() === "edit"}>
            <ServerForm
              form={edit}
              focusPassword={!!props.askPassword}
              set={setEditField}
              onSubmit={() => void submitEdit()}
              onBack={back}
              t={t}
            />
          </Match>
        </Switch>
        <footer data-slot="dialog-select-server-footer" class="flex justify-end">
          <Show
            when={mode() !== "list"}
            fallback={
              <Button variant="primary" icon="plus" onClick={() => setAdd("showForm", true)}>
                {t("dialog.server.add.button")}
              </Button>
            }
          >
            <Button
              variant="primary"
              disabled={add.adding || edit.busy}
              onClick={() => void (mode() === "edit" ? submitEdit() : submitAdd())}
            >
              {add.adding || edit.busy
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
