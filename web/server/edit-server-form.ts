// The edit form's state. The saved password stays in the form only while the
// address is the saved one: it never goes to another host unless typed again.
// A changed address replaces the entry (and the default server), keeping
// which server is active; the form closes when its entry leaves the list.
import { createEffect } from "solid-js";
import { createStore } from "solid-js/store";
import type { HealthCheck } from "./dialog-health";
import { useServerPreview, type DefaultServer } from "./dialog-state";
import { normalizeServerUrl, type ServerEntry, type ServerKey } from "./entry";
import type { HealthRecord } from "./health";
import type { ServerContextValue } from "./server";
import { checkError, type DialogText, type FormField } from "./server-form";

const emptyEdit = () => ({
  id: "",
  url: "",
  name: "",
  username: "",
  password: "",
  error: "",
  status: undefined as HealthRecord | undefined,
  busy: false,
  /** The app opened the form to ask for the password (not the user's own edit). */
  asked: false,
});

export interface EditServerFormOptions {
  server: Pick<ServerContextValue, "list" | "key" | "add" | "setActive" | "remove">;
  defaults: DefaultServer;
  check: HealthCheck;
  t: DialogText;
  /** After a save: the entry's key (its new address) and password, and its address before. */
  onSaved: (saved: { key: ServerKey; password: string | undefined; before: ServerKey }) => void;
}

export function createEditServerForm(options: EditServerFormOptions) {
  const { server, defaults } = options;
  const [form, setForm] = createStore(emptyEdit());
  let savedPassword = "";
  let passwordTyped = false;

  useServerPreview(
    {
      url: () => form.url,
      busy: () => form.busy,
      setStatus: (s) => setForm("status", s),
    },
    options.check,
  );
  createEffect(() => {
    if (form.id && !server.list().some((e) => e.http.url === form.id)) setForm(emptyEdit());
  });

  function set(field: FormField, value: string): void {
    if (form.busy) return;
    if (field === "password") passwordTyped = true;
    if (field === "url" && !passwordTyped)
      setForm("password", normalizeServerUrl(value) === form.id ? savedPassword : "");
    setForm(field, value);
  }

  /**
   * Opens the form on `entry`. `asked` for a password, the password field
   * starts empty: the stored one is what is missing or was refused, and
   * typing must not append to it.
   */
  function start(entry: ServerEntry, asked = false): void {
    savedPassword = asked ? "" : (entry.http.password ?? "");
    passwordTyped = false;
    setForm({
      ...emptyEdit(),
      id: entry.http.url,
      url: entry.http.url,
      name: entry.displayName ?? "",
      username: entry.http.username ?? "",
      password: savedPassword,
      asked,
    });
  }

  async function submit(): Promise<void> {
    if (form.busy) return;
    const original = server.list().find((e) => e.http.url === form.id);
    const url = normalizeServerUrl(form.url);
    if (!url || !original) return void setForm(emptyEdit());
    const name = form.name.trim() || undefined;
    const username = form.username || undefined;
    const password = form.password || undefined;
    // Asked for the password, the same one again is still worth a check: the
    // server may take it now, and a healthy answer clears the refusal.
    if (
      !form.asked &&
      url === original.http.url &&
      name === original.displayName &&
      username === (original.http.username || undefined) &&
      password === (original.http.password || undefined)
    )
      return void setForm(emptyEdit());
    const entry: ServerEntry = {
      type: "http",
      http: { url, ...(username ? { username } : {}), ...(password ? { password } : {}) },
      ...(name ? { displayName: name } : {}),
    };
    setForm({ busy: true, error: "" });
    const result = await options.check(entry.http);
    if (!result.healthy) return void setForm({ busy: false, error: checkError(options.t, result) });
    const previous = server.key();
    const wasActive = previous === original.http.url;
    server.add(entry);
    if (url !== original.http.url) {
      server.setActive(wasActive ? url : previous);
      server.remove(original.http.url);
      if (defaults.value() === original.http.url) void defaults.setDefault(url);
    } else server.setActive(previous);
    setForm(emptyEdit());
    options.onSaved({ key: url, password, before: original.http.url });
  }

  return {
    form,
    /** Whether the form shows (an entry is being edited). */
    shown: () => form.id !== "",
    start,
    /** Empties the form and goes back to the list. */
    reset: () => setForm(emptyEdit()),
    set,
    submit,
  };
}

export type EditServerForm = ReturnType<typeof createEditServerForm>;
