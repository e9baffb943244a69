import { type JSX } from "solid-js";
import { Icon, type IconName } from "./icon";
import { getFilename } from "./path";

export interface FileNode {
  path: string;
  type: "file" | "directory" | (string & {});
}

const BY_EXTENSION: Record<string, IconName> = {};
for (const ext of "ts tsx js jsx mjs cjs py rs go c h cc cpp hpp java kt swift rb php cs sh bash zsh lua vue svelte html css scss sql".split(
  " ",
))
  BY_EXTENSION[ext] = "file-code";
for (const ext of "png jpg jpeg gif webp svg ico bmp avif".split(" ")) BY_EXTENSION[ext] = "file-image";
for (const ext of "md mdx txt rst log".split(" ")) BY_EXTENSION[ext] = "file-text";
for (const ext of "json jsonc yaml yml toml csv tsv xml ini lock".split(" ")) BY_EXTENSION[ext] = "file-data";

export function fileIconName(node: FileNode): IconName {
  if (node.type === "directory") return "folder";
  const name = getFilename(node.path).toLowerCase();
  const dot = name.lastIndexOf(".");
  return (dot > 0 && BY_EXTENSION[name.slice(dot + 1)]) || "file";
}

export function FileIcon(props: {
  node: FileNode;
  class?: string;
  classList?: Record<string, boolean | undefined>;
}): JSX.Element {
  return (
    <span data-component="file-icon" data-type={props.node.type} class={props.class} classList={props.classList}>
      <Icon name={fileIconName(props.node)} size="small" />
    </span>
  );
}
