// The provider stack of the main window, outermost first.
import { MetaProvider } from "@solidjs/meta";
import { ErrorBoundary, lazy, type JSX } from "solid-js";
import { LanguageProvider } from "../i18n/language";
import { FileComponentProvider } from "../kit/data";

import { MarkedProviderWithNativeParser } from "../kit/markdown";
import { UiI18nBridge } from "../kit/language-bridge";
import { readStoredColorScheme, ThemeProvider } from "../kit/theme";
import { FileViewer } from "../screens/file-viewer";
import { DialogProvider } from "../kit/dialog";
import { Font as FontRegistry } from "../contexts/font";

export type { AppInterfaceProps } from "./interface";

// Below the base providers the interface is a chunk of its own: evaluated with
// the start-up bundle, it made module evaluation and the first render one long
// task. startApp fetches it after its first render; it shows only after the
// stored language.
export const AppInterface = lazy(() => import("./interface"));

// Fetched only when something fails: its text field, with the field's tooltip
// and the positioning library, made a third of the start-up chunk.
const ErrorPage = lazy(() => import("./error-page").then((m) => ({ default: m.ErrorPage })));

export function AppBaseProviders(props: { children?: JSX.Element }): JSX.Element {
  return (
    <MetaProvider>
      <FontRegistry>
        <ThemeProvider defaultTheme="intellij-idea" defaultScheme={readStoredColorScheme()}>
          <LanguageProvider>
            <UiI18nBridge>
              <ErrorBoundary fallback={(error) => <ErrorPage error={error} />}>
                <DialogProvider>
                  <MarkedProviderWithNativeParser>
                    <FileComponentProvider component={FileViewer}>{props.children}</FileComponentProvider>
                  </MarkedProviderWithNativeParser>
                </DialogProvider>
              </ErrorBoundary>
            </UiI18nBridge>
          </LanguageProvider>
        </ThemeProvider>
      </FontRegistry>
    </MetaProvider>
  );
}
