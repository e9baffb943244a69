// Page side of the process plugin.
import { invoke } from "../ipc";

export async function restartProcess(): Promise<void> {
  await invoke("plugin:process|restart", {});
}
