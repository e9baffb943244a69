// The server dialog's list: servers in health order with a search, each with
// its health, badges, a mark for the current one and a menu to edit it, make
// it the default server (where the platform keeps one) or remove it.
import { Show, type Accessor, type JSX } from "solid-js";
import { IconButton } from "../kit/button";
import { Icon } from "../kit/icon";
import { DropdownMenu } from "../kit/dropdown-menu";
import { List } from "../kit/list";
import type { ServerListRow } from "./dialog-health";
import type { DefaultServer } from "./dialog-state";
import { serverName, ServerIdentity, type ServerEntry, type ServerKey } from "./entry";
import type { HealthRecord } from "./health";
import type { DialogText } from "./server-form";
import { ServerHealthIndicator } from "./health-indicator";
import { refused, ServerRow } from "./server-row";

export interface ServerListProps {
  rows: ServerListRow[];
  health: Accessor<Record<ServerKey, HealthRecord>>;
  currentKey: Accessor<ServerKey | undefined>;
  defaults: DefaultServer;
  /** Whether the server's saved password must be given again. */
  needsPassword: (key: ServerKey) => boolean;
  t: DialogText;
  onSelect: (entry: ServerEntry) => void;
  onEdit: (entry: ServerEntry) => void;
  onRemove: (entry: ServerEntry) => void;
}

export function ServerList(props: ServerListProps): JSX.Element {
  const { t, defaults } = props;
  return (
    <List
      items={props.rows}
      key={(row) => row.url}
      filterKeys={["name", "url"]}
      search={{ placeholder: t("dialog.server.search.placeholder"), autofocus: true }}
      emptyMessage={t("dialog.server.empty")}
      noInitialSelection
      onSelect={(row) => props.onSelect(row.entry)}
    >
      {(row) => {
        const entry = row.entry;
        const key = ServerIdentity.key(entry);
        const health = () => props.health()[key];
        const isDefault = () => defaults.value() === key;
        return (
          <div data-slot="server-item" data-key={key} class="flex w-full items-center gap-2">
            <ServerHealthIndicator health={health()} />
            <ServerRow
              entry={entry}
              health={health()}
              badge={isDefault() ? t("dialog.server.status.default") : undefined}
              showCredentials
              noUsername={t("server.row.noUsername")}
              dimmed={refused(health())}
              unreachable={refused(health()) ? t("app.server.unreachable", { server: serverName(entry) }) : undefined}
              needsPassword={
                props.needsPassword(key) || health()?.unauthorized ? t("dialog.server.status.needsPassword") : undefined
              }
            />
            <Show when={props.currentKey() === key}>
              <Icon name="check" data-slot="server-item-current" />
            </Show>
            <Show when={entry.type === "http"}>
              <DropdownMenu>
                <DropdownMenu.Trigger
                  as={IconButton}
                  icon="dots-horizontal"
                  variant="ghost"
                  aria-label={serverName(entry)}
                  onClick={(e: MouseEvent) => e.stopPropagation()}
                />
                <DropdownMenu.Portal>
                  <DropdownMenu.Content>
                    <DropdownMenu.Item onSelect={() => props.onEdit(entry)}>
                      <DropdownMenu.ItemLabel>{t("dialog.server.menu.edit")}</DropdownMenu.ItemLabel>
                    </DropdownMenu.Item>
                    <Show when={defaults.canSet && !isDefault()}>
                      <DropdownMenu.Item onSelect={() => void defaults.setDefault(key)}>
                        <DropdownMenu.ItemLabel>{t("dialog.server.menu.default")}</DropdownMenu.ItemLabel>
                      </DropdownMenu.Item>
                    </Show>
                    <Show when={defaults.canSet && isDefault()}>
                      <DropdownMenu.Item onSelect={() => void defaults.setDefault(null)}>
                        <DropdownMenu.ItemLabel>{t("dialog.server.menu.defaultRemove")}</DropdownMenu.ItemLabel>
                      </DropdownMenu.Item>
                    </Show>
                    <DropdownMenu.Separator />
                    <DropdownMenu.Item onSelect={() => props.onRemove(entry)}>
                      <DropdownMenu.ItemLabel>{t("dialog.server.menu.delete")}</DropdownMenu.ItemLabel>
                    </DropdownMenu.Item>
                  </DropdownMenu.Content>
                </DropdownMenu.Portal>
              </DropdownMenu>
            </Show>
          </div>
        );
      }}
    </List>
  );
}
