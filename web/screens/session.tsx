import { useParams } from "@solidjs/router";
import type { JSX } from "solid-js";
import { PlaceholderScreen } from "./screen";

export default function Session(): JSX.Element {
  const params = useParams();
  return <PlaceholderScreen name="session">{params.id}</PlaceholderScreen>;
}
