// Asks again for a password that is missing or was refused: when the server
// that needs it becomes the active one, or answers 401 while it is, its edit
// form opens at the password field. A refusal is told once per server and
// credentials, however many loads it failed.
import { createEffect, on } from "solid-js";
import type { ServerKey } from "./entry";
import { credentialsOf, useServer } from "./server";

export function PasswordPrompt(props: { open: (key: ServerKey) => void; tell?: (key: ServerKey) => void }): null {
  const server = useServer();
  const told = new Set<string>();
  createEffect(
    on(
      () => (server.ready() ? server.passwordWanted() : undefined),
      (key) => {
        if (key) props.open(key);
      },
    ),
  );
  createEffect(() => {
    const key = server.key();
    if (!server.ready() || server.passwordReason(key) !== "refused") return;
    const cause = JSON.stringify([key, credentialsOf(server.current()?.http ?? {})]);
    if (told.has(cause)) return;
    told.add(cause);
    props.tell?.(key);
  });
  return null;
}
