import type { JSX } from "solid-js";
import { Logo } from "../kit/logo";
import { PlaceholderScreen } from "./screen";
import { ServerStatus, useOpenServerDialog } from "./server-status";

export default function Home(): JSX.Element {
  const openServers = useOpenServerDialog();
  return (
    <PlaceholderScreen name="home">
      <Logo class="w-40 opacity-60" />
      <ServerStatus slot="home-server" showName onClick={openServers} />
    </PlaceholderScreen>
  );
}
