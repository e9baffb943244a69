// Home: where a new user starts, with the two ways on: open a project
// (the folder picker) and choose the server (the server dialog), each through
// the dialog stack as the rail's own commands.
import type { JSX } from "solid-js";
import { useCommand } from "../contexts/command";
import { useLanguage } from "../i18n/language";
import { Button } from "../kit/button";
import { Logo } from "../kit/logo";
import { PlaceholderScreen } from "./screen";
import { ServerStatus } from "./server-status";

export default function Home(): JSX.Element {
  const command = useCommand();
  const language = useLanguage();
  return (
    <PlaceholderScreen name="home">
      <Logo class="w-40" />
      <div class="flex flex-col items-center gap-1 text-center">
        <p class="text-sm font-medium text-(--text-strong)">{language.t("home.empty.title")}</p>
        <p class="text-sm text-(--text-weak)">{language.t("home.empty.description")}</p>
      </div>
      <Button
        data-slot="home-open-project"
        variant="primary"
        size="large"
        icon="folder-open"
        onClick={() => command.trigger("project.open", "home")}
      >
        {language.t("command.project.open")}
      </Button>
      <ServerStatus slot="home-server" showName onClick={() => command.trigger("server.switch", "home")} />
    </PlaceholderScreen>
  );
}
