// Asks again for a password that is missing or was refused: when the server
// that needs it becomes the active one, or answers 401 while it is, its edit
// form opens at the password field.
import { createEffect, on } from "solid-js";
import type { ServerKey } from "./entry";
import { useServer } from "./server";

export function PasswordPrompt(props: { open: (key: ServerKey) => void }): null {
  const server = useServer();
  createEffect(
    on(
      () => (server.ready() ? server.passwordWanted() : undefined),
      (key) => {
        if (key) props.open(key);
      },
    ),
  );
  return null;
}
