// The way into the server dialog from the rail and the home page: a control
// that shows the current server's health as a dot.
import { useNavigate } from "@solidjs/router";
import { lazy, Show, type JSX } from "solid-js";
import { Dialog, showChunk, useDialog } from "../kit/dialog";
import { useServer } from "../server/server";
import { useLanguage } from "../i18n/language";
import { ServerHealthIndicator } from "../server/health-indicator";

// The server dialog, with its list, menus and search, is a chunk of its own:
// parsed with the interface, it lengthened the start's longest tasks.
export const DialogSelectServer = lazy(() =>
  import("../dialogs/dialog-select-server").then((m) => ({ default: m.DialogSelectServer })),
);

/** Opens the server dialog through the dialog stack. */
export function useOpenServerDialog(): () => void {
  const dialog = useDialog();
  const navigate = useNavigate();
  return () =>
    showChunk(dialog, DialogSelectServer, () => (
      <DialogSelectServer Frame={Dialog} onClose={() => dialog.close()} onNavigate={(path) => navigate(path)} />
    ));
}

export function ServerStatus(props: { slot: string; showName?: boolean; onClick: () => void }): JSX.Element {
  const server = useServer();
  const language = useLanguage();
  const label = () => language.t("server.status.label", { name: server.name() }) ?? server.name();
  return (
    <button
      type="button"
      data-component="server-status"
      data-slot={props.slot}
      data-show-name={props.showName ? "" : undefined}
      aria-label={label()}
      title={label()}
      onClick={() => props.onClick()}
    >
      <ServerHealthIndicator health={server.health()} />
      <Show when={props.showName}>
        <span data-slot="server-status-name">{server.name()}</span>
      </Show>
    </button>
  );
}
