// The page's module entry: the loading view at "/loading", the application
// everywhere else.
import { entryFor } from "./entry-path";
import "./app.css";

const root = document.getElementById("root");
if (root) {
  if (entryFor(window.location.pathname) === "loading") void import("./loading").then((m) => m.mountLoadingView(root));
  else void import("./main").then((m) => m.startApp(root));
}
