// Page side of the opener plugin (scope: http, https, mailto, tel).
import { invoke } from "../ipc";

export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}
