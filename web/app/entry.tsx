// The page's module entry: the loading view at "/loading", the application
// everywhere else.
import { entryFor } from "./entry-path";
import "./app.css";

const root = document.getElementById("root");
if (root) {
  if (entryFor(window.location.pathname) === "loading") void import("./loading").then((m) => m.mountLoadingView(root));
  // The first render runs a task after the modules' evaluation: together they made one long task.
  else void import("./main").then((m) => setTimeout(() => m.startApp(root), 0));
}
