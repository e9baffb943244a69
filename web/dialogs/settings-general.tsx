// The settings dialog's general tab: the interface's preferences, each
// changed through the setter of the context that keeps it.
import { createResource, For, Show, type JSX } from "solid-js";
import { useCommand } from "../contexts/command";
import { MONO_FONTS } from "../contexts/mono-font";
import { useSettings } from "../contexts/settings";
import { useServer } from "../server/server";
import type { KeyArg } from "../i18n/dictionaries";
import { useLanguage, type LanguageKey } from "../i18n/language";
import { Button } from "../kit/button";
import { Icon } from "../kit/icon";
import { THEMES, useTheme, type ColorScheme } from "../kit/theme";
import { Tooltip } from "../kit/tooltip";
import { usePlatform } from "../shell/platform-context";
import { AlertSection, ChoiceRow, Row, Section, Toggle, type AlertKind } from "./settings-rows";

const FONT_SIZES = [10, 11, 12, 13, 14, 15, 16, 18, 20, 22, 24];
const camel = (id: string) => id.replace(/-([a-z])/g, (_, c: string) => c.toUpperCase());

/** A setting that is on or off: its value and its setter. */
interface Switch {
  on: () => boolean;
  set: (value: boolean) => void;
}

export function GeneralTab(): JSX.Element {
  const settings = useSettings();
  const command = useCommand();
  const server = useServer();
  const language = useLanguage();
  const theme = useTheme();
  const platform = usePlatform();
  const t = <S extends string>(key: KeyArg<LanguageKey, S>) => language.t<S>(key) ?? key;
  const [display, { mutate }] = createResource(() => platform.getDisplayBackend?.() ?? Promise.resolve(null));
  const general = settings.general;
  const toggles: [string, () => boolean, (v: boolean) => void][] = [
    ["reasoningSummaries", general.showReasoningSummaries, general.setShowReasoningSummaries],
    ["shellToolPartsExpanded", general.shellToolPartsExpanded, general.setShellToolPartsExpanded],
    ["editToolPartsExpanded", general.editToolPartsExpanded, general.setEditToolPartsExpanded],
  ];
  const { notifications: n, sounds: s } = settings;
  const notifications: Record<AlertKind, Switch> = {
    agent: { on: n.agent, set: n.setAgent },
    permissions: { on: n.permissions, set: n.setPermissions },
    errors: { on: n.errors, set: n.setErrors },
  };
  const sounds: Record<AlertKind, Switch> = {
    agent: { on: s.agentEnabled, set: s.setAgentEnabled },
    permissions: { on: s.permissionsEnabled, set: s.setPermissionsEnabled },
    errors: { on: s.errorsEnabled, set: s.setErrorsEnabled },
  };
  return (
    <div data-slot="settings-general" class="flex flex-col">
      <Section title={t("settings.general.section.appearance")}>
        <ChoiceRow
          slot="settings-language"
          title={t("settings.general.row.language.title")}
          description={t("settings.general.row.language.description")}
          value={language.locale()}
          options={language.locales.map((l) => ({ value: l, label: language.label(l) }))}
          onChange={(l) => language.setLocale(l)}
        />
        <ChoiceRow<ColorScheme>
          slot="settings-color-scheme"
          title={t("settings.general.row.colorScheme.title")}
          description={t("settings.general.row.colorScheme.description")}
          value={theme.colorScheme()}
          options={(["system", "light", "dark"] as const).map((s) => ({ value: s, label: t(`theme.scheme.${s}`) }))}
          onChange={(s) => theme.setColorScheme(s)}
        />
        <ChoiceRow
          slot="settings-theme"
          title={t("settings.general.row.theme.title")}
          description={t("settings.general.row.theme.description")}
          value={theme.themeId()}
          options={theme.themes().map((id) => ({ value: id, label: THEMES[id]?.name ?? id }))}
          onChange={(id) => theme.setTheme(id)}
        />
        <ChoiceRow
          slot="settings-font"
          title={t("settings.general.row.font.title")}
          description={t("settings.general.row.font.description")}
          value={settings.appearance.font()}
          options={MONO_FONTS.map((id) => ({ value: id, label: t(`font.option.${camel(id)}`) }))}
          onChange={(id) => settings.appearance.setFont(id)}
        />
        <ChoiceRow
          slot="settings-font-size"
          title={t("settings.general.row.fontSize.title")}
          description={t("settings.general.row.fontSize.description")}
          value={settings.appearance.fontSize()}
          options={FONT_SIZES.map((n) => ({ value: n, label: `\u2066${n}\u00a0px\u2069` }))}
          onChange={(n) => settings.appearance.setFontSize(n)}
        />
      </Section>
      <Section title={t("dialog.server.title")}>
        <Row slot="settings-server" title={server.name()}>
          <Button
            data-slot="settings-server-open"
            variant="secondary"
            icon="server"
            onClick={() => command.trigger("server.switch", "settings")}
          >
            {t("command.server.switch")}
          </Button>
        </Row>
        <Row slot="settings-project" title={t("command.project.open")} description={t("home.empty.description")}>
          <Button
            data-slot="settings-project-open"
            variant="secondary"
            icon="folder-open"
            onClick={() => command.trigger("project.open", "settings")}
          >
            {t("command.project.open")}
          </Button>
        </Row>
      </Section>
      <Section title={t("settings.general.section.feed")}>
        <ChoiceRow
          slot="settings-followup"
          title={t("settings.general.row.followup.title")}
          description={t("settings.general.row.followup.description")}
          value={general.followup()}
          options={(["steer", "queue"] as const).map((v) => ({
            value: v,
            label: t(`settings.general.row.followup.option.${v}`),
          }))}
          onChange={(v) => general.setFollowup(v)}
        />
        <For each={toggles}>
          {([name, get, set]) => (
            <Row
              slot={`settings-${name}`}
              title={t(`settings.general.row.${name}.title`)}
              description={t(`settings.general.row.${name}.description`)}
            >
              <Toggle
                slot={`settings-${name}-toggle`}
                checked={get()}
                label={t(`settings.general.row.${name}.title`)}
                onChange={set}
              />
            </Row>
          )}
        </For>
      </Section>
      <Section title={t("settings.general.section.updates")}>
        <Row
          slot="settings-releaseNotes"
          title={t("settings.general.row.releaseNotes.title")}
          description={t("settings.general.row.releaseNotes.description")}
        >
          <Toggle
            slot="settings-releaseNotes-toggle"
            checked={general.releaseNotes()}
            label={t("settings.general.row.releaseNotes.title")}
            onChange={general.setReleaseNotes}
          />
        </Row>
      </Section>
      <Show when={display() !== undefined && display() !== null}>
        <Section title={t("settings.general.section.display")}>
          <Row
            slot="settings-wayland"
            title={t("settings.general.row.wayland.title")}
            description={t("settings.general.row.wayland.description")}
            extra={
              <Tooltip value={t("settings.general.row.wayland.tooltip")}>
                <span data-slot="settings-wayland-info" class="inline-flex opacity-60">
                  <Icon name="info" size="small" />
                </span>
              </Tooltip>
            }
          >
            <Toggle
              slot="settings-wayland-toggle"
              checked={display() === "wayland"}
              label={t("settings.general.row.wayland.title")}
              onChange={(on) => {
                const backend = on ? "wayland" : "auto";
                mutate(backend);
                void platform.setDisplayBackend(backend).catch(() => mutate(on ? "auto" : "wayland"));
              }}
            />
          </Row>
        </Section>
      </Show>
      <AlertSection
        slot="notifications"
        title={t("settings.general.section.notifications")}
        rowTitle={(kind) => t(`settings.general.notifications.${kind}.title`)}
        rowDescription={(kind) => t(`settings.general.notifications.${kind}.description`)}
        checked={(kind) => notifications[kind].on()}
        onChange={(kind, v) => notifications[kind].set(v)}
      />
      <AlertSection
        slot="sounds"
        title={t("settings.general.section.sounds")}
        rowTitle={(kind) => t(`settings.general.sounds.${kind}.title`)}
        rowDescription={(kind) => t(`settings.general.sounds.${kind}.description`)}
        checked={(kind) => sounds[kind].on()}
        onChange={(kind, v) => sounds[kind].set(v)}
      />
    </div>
  );
}
