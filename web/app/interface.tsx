// The application below the base providers: the server list, the sync stores,
// the named contexts and the routes.
import { Navigate, Route, Router, type RouteSectionProps } from "@solidjs/router";
import { lazy, onCleanup, Suspense, type JSX } from "solid-js";
import { AnalyticsLifecycle } from "../screens/analytics";
import { DialogSelectServer } from "../screens/server-status";
import { ModelsProvider, NotificationProvider, PermissionProvider } from "../contexts/placeholders";
import { PasswordPrompt } from "../server/password-prompt";
import { useLanguage } from "../i18n/language";
import { showToast } from "../kit/toast";
import { onSaveFailure } from "../shell/persist/storage";
import { Dialog, showChunk, useDialog } from "../kit/dialog";
import { Loading } from "./placeholder";
import { ConnectionGate, ServerKey } from "./server-key";
import { CommandProvider } from "../contexts/command";
import { DialogReleaseNotes } from "../dialogs/release-notes";
import { HighlightsProvider } from "../contexts/highlights";
import { LayoutProvider } from "../contexts/layout";
import { SettingsProvider } from "../contexts/settings";
import type { ServerEntry } from "../server/entry";
import { ServerProvider, useServer } from "../server/server";
import { GlobalSDKProvider } from "../sync/global-sdk";
import { GlobalSyncProvider } from "../sync/providers";
import { testHook } from "../shell/halvi-global";
// The kit's own styles: every screen's components use them, from the first paint on.
import "../kit/kit.css";

const Home = lazy(() => import("../screens/home"));
const Session = lazy(() => import("../screens/session"));
const Structure = lazy(() => import("../screens/structure"));
const MemoryBank = lazy(() => import("../screens/memory-bank"));
const SidebarLayout = lazy(() => import("../screens/sidebar-layout"));
const DirectoryRoute = lazy(() => import("./directory-route"));

function AppContexts(props: { children?: JSX.Element }): JSX.Element {
  const dialog = useDialog();
  return (
    <SettingsProvider>
      <PermissionProvider>
        <LayoutProvider>
          <NotificationProvider>
            <ModelsProvider>
              <CommandProvider dialogOpen={() => dialog.active() !== undefined}>
                <HighlightsProvider releaseNotes={DialogReleaseNotes}>{props.children}</HighlightsProvider>
              </CommandProvider>
            </ModelsProvider>
          </NotificationProvider>
        </LayoutProvider>
      </PermissionProvider>
    </SettingsProvider>
  );
}

function AppShellProviders(props: { children?: JSX.Element }): JSX.Element {
  return (
    <AppContexts>
      <Suspense fallback={<Loading />}>
        <SidebarLayout>{props.children}</SidebarLayout>
      </Suspense>
    </AppContexts>
  );
}

function RouterRoot(props: RouteSectionProps): JSX.Element {
  return (
    <>
      <AnalyticsLifecycle />
      <AppShellProviders>
        <Suspense fallback={<Loading />}>{props.children}</Suspense>
      </AppShellProviders>
    </>
  );
}

export function AppRoutes(): JSX.Element {
  return (
    <>
      <Route path="/" component={Home} />
      <Route path="/structure" component={Structure} />
      <Route path="/memory-bank" component={MemoryBank} />
      <Route path="/:dir/structure" component={Structure} />
      <Route path="/:dir" component={DirectoryRoute}>
        <Route path="/" component={() => <Navigate href="session" />} />
        <Route path="/session/:id?" component={Session} />
        <Route path="/memory-bank" component={MemoryBank} />
      </Route>
    </>
  );
}

// The system tests reach the server list and its dialog through the page's test hook.
function ServerTestHook(): JSX.Element {
  const hooks = testHook();
  if (hooks) {
    const dialog = useDialog();
    Object.assign(hooks, {
      server: useServer(),
      openServerDialog: () =>
        showChunk(dialog, DialogSelectServer, () => (
          <DialogSelectServer Frame={Dialog} onClose={() => dialog.close()} />
        )),
    });
  }
  return null;
}

// A save that fails is told at once with the host's reason; the writes stay
// in memory and are saved again, and the close still flushes and asks.
function TellFailedSaves(): null {
  const language = useLanguage();
  onCleanup(
    onSaveFailure((_store, reason) =>
      showToast({ variant: "error", title: language.t("toast.store.saveFailed.title"), description: reason }),
    ),
  );
  return null;
}

function AskForServerPassword(): JSX.Element {
  const dialog = useDialog();
  const language = useLanguage();
  const server = useServer();
  return (
    <PasswordPrompt
      tell={() =>
        showToast({ variant: "error", title: language.t("error.chain.unauthorized"), description: server.name() })
      }
      open={(key) =>
        showChunk(dialog, DialogSelectServer, () => (
          <DialogSelectServer Frame={Dialog} askPassword={key} onClose={() => dialog.close()} />
        ))
      }
    />
  );
}

export interface AppInterfaceProps {
  servers: ServerEntry[];
  defaultServer: string;
  /** Router source for tests; the window uses the history. */
  router?: (props: { root: (props: RouteSectionProps) => JSX.Element; children: JSX.Element }) => JSX.Element;
}

export default function AppInterface(props: AppInterfaceProps): JSX.Element {
  const RouterOf = props.router ?? Router;
  return (
    <ServerProvider servers={props.servers} defaultServer={props.defaultServer}>
      <ServerTestHook />
      <AskForServerPassword />
      <TellFailedSaves />
      <ConnectionGate disableHealthCheck>
        <ServerKey>
          <GlobalSDKProvider>
            <GlobalSyncProvider>
              <RouterOf root={RouterRoot}>
                <AppRoutes />
              </RouterOf>
            </GlobalSyncProvider>
          </GlobalSDKProvider>
        </ServerKey>
      </ConnectionGate>
    </ServerProvider>
  );
}
