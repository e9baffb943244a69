// Page side of the clipboard plugin and the image resources it answers.
import { invoke } from "../ipc";
import { base64ToBytes } from "./base64";

export interface ClipboardImage {
  rgba: Uint8Array;
  width: number;
  height: number;
}

/** Reads the clipboard's image as raw RGBA; the host resource is always freed. */
export async function readClipboardRgba(): Promise<ClipboardImage> {
  const rid = await invoke<number>("plugin:clipboard-manager|read_image", {});
  try {
    const [data, size] = await Promise.all([
      invoke<string>("plugin:image|rgba", { rid }),
      invoke<{ width: number; height: number }>("plugin:image|size", { rid }),
    ]);
    return { rgba: base64ToBytes(data), width: size.width, height: size.height };
  } finally {
    invoke("plugin:resources|close", { rid }).catch(() => {});
  }
}
