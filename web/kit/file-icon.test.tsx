import { cleanup, render } from "@solidjs/testing-library";
import { afterEach, describe, expect, it } from "vitest";
import { FileIcon, fileIconName } from "./file-icon";

afterEach(cleanup);

describe("FileIcon", () => {
  it.each([
    [{ path: "/home/me/src", type: "directory" }, "folder"],
    // A directory whose name looks like a file is still a folder.
    [{ path: "/home/me/app.js", type: "directory" }, "folder"],
    [{ path: "src/App.TSX", type: "file" }, "file-code"],
    [{ path: "logo.png", type: "file" }, "file-image"],
    [{ path: "README.md", type: "file" }, "file-text"],
    [{ path: "package.json", type: "file" }, "file-data"],
    [{ path: ".env", type: "file" }, "file"],
    [{ path: "Makefile", type: "file" }, "file"],
  ])("%j shows %s", (node, icon) => {
    expect(fileIconName(node)).toBe(icon);
  });

  it("renders the icon inside its marked root with the caller's class", () => {
    const { container } = render(() => <FileIcon node={{ path: "/p", type: "directory" }} class="row-icon" />);
    const root = container.querySelector('[data-component="file-icon"]')!;
    expect(root.classList.contains("row-icon")).toBe(true);
    expect(root.querySelector('[data-icon="folder"]')).not.toBeNull();
  });
});
