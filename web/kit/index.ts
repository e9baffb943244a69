export { createSimpleContext, type SimpleContext, type SimpleContextInput } from "./context";
export { base64Decode, base64Encode } from "./base64";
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
export * from "./toast";
