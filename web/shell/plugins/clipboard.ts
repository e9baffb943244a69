// Page side of the clipboard plugin and the image resources it answers.
import { pluginCommands } from "../bindings";
import { base64ToBytes } from "../base64";

export interface ClipboardImage {
  rgba: Uint8Array;
  width: number;
  height: number;
}

/** Reads the clipboard's image as raw RGBA; the host resource is always freed. */
export async function readClipboardRgba(): Promise<ClipboardImage> {
  const { clipboardManager, image, resources } = pluginCommands;
  const rid = await clipboardManager.readImage();
  try {
    const [data, size] = await Promise.all([image.rgba(rid), image.size(rid)]);
    return { rgba: base64ToBytes(data), width: size.width, height: size.height };
  } finally {
    resources.close(rid).catch(() => {});
  }
}
