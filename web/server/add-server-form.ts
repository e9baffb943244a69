// The add form's state: the typed fields with a preview of the address's
// health, and the submit that adds the server only once it answers healthy.
import { createStore } from "solid-js/store";
import type { HealthCheck } from "./dialog-health";
import { useServerPreview } from "./dialog-state";
import { normalizeServerUrl, type ServerEntry } from "./entry";
import type { HealthRecord } from "./health";
import { checkError, type DialogText, type FormField } from "./server-form";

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

export interface AddServerFormOptions {
  check: HealthCheck;
  t: DialogText;
  /** Takes the new entry once it answered healthy. */
  onAdded: (entry: ServerEntry) => void;
}

export function createAddServerForm(options: AddServerFormOptions) {
  const [form, setForm] = createStore(emptyAdd());
  useServerPreview(
    {
      url: () => form.url,
      busy: () => form.adding,
      setStatus: (s) => setForm("status", s),
    },
    options.check,
  );

  async function submit(): Promise<void> {
    if (form.adding) return;
    const url = normalizeServerUrl(form.url);
    if (!url) return void setForm(emptyAdd());
    const password = form.password;
    const entry: ServerEntry = {
      type: "http",
      http: {
        url,
        ...(password ? { password } : {}),
        ...(password && form.username ? { username: form.username } : {}),
      },
      ...(form.name.trim() ? { displayName: form.name.trim() } : {}),
    };
    setForm({ adding: true, error: "" });
    const result = await options.check(entry.http);
    if (!result.healthy) return void setForm({ adding: false, error: checkError(options.t, result) });
    setForm(emptyAdd());
    options.onAdded(entry);
  }

  return {
    form,
    /** Whether the form shows instead of the list. */
    shown: () => form.showForm,
    show: () => setForm("showForm", true),
    /** Empties the form and goes back to the list. */
    reset: () => setForm(emptyAdd()),
    set(field: FormField, value: string): void {
      if (!form.adding) setForm(field, value);
    },
    submit,
  };
}

export type AddServerForm = ReturnType<typeof createAddServerForm>;
