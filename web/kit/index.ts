import "./kit.css";
export { createSimpleContext, type SimpleContext, type SimpleContextInput } from "./context";
export { base64Decode, base64Encode } from "../shell/base64";
export { getDirectory, getFilename, getFilenameTruncated } from "./path";
export { uuid } from "./uuid";
export { fallbackTranslator, KIT_TEXTS, UiI18nProvider, useI18n, type UiI18n, type UiParams } from "./i18n";
export { Icon, isIconName, type IconName, type IconProps, type IconSize } from "./icon";
export {
  Button,
  IconButton,
  type ButtonProps,
  type ButtonSize,
  type ButtonVariant,
  type IconButtonProps,
} from "./button";
export { Tooltip, TooltipKeybind, type TooltipKeybindProps, type TooltipProps } from "./tooltip";
export { TextField, type TextFieldProps } from "./text-field";
export { DropdownMenu } from "./dropdown-menu";
export { Logo, Mark, Splash } from "./logo";
export * from "./toast";
export { List, type ListGroup, type ListProps, type ListRef } from "./list";
export { fuzzyFilter } from "./fuzzy";
export { FileIcon, fileIconName, type FileNode } from "./file-icon";
export {
  DataProvider,
  FileComponentProvider,
  sanitiseData,
  useData,
  useFileComponent,
  type DataProps,
  type DataStore,
  type WorldView,
} from "./data";
export * from "./theme";
export { MarkdownProvider, MarkedProviderWithNativeParser, useMarkdown, type MarkdownProps } from "./markdown";
