// Page side of the shell plugin; its `open` is scoped like the opener.
import { invoke } from "../ipc";

export async function shellOpen(path: string): Promise<void> {
  await invoke("plugin:shell|open", { path });
}
