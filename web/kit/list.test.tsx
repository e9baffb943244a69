import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { createSignal } from "solid-js";
import { afterEach, describe, expect, it, vi } from "vitest";
import { appDictionary, loadLocale } from "../i18n/dictionaries";
import { translate } from "../i18n/translate";
import { UiI18nProvider } from "./i18n";
import { List, type ListRef } from "./list";

interface Server {
  url: string;
  name: string;
  kind: string;
}

const SERVERS: Server[] = [
  { url: "http://alpha.test", name: "Alpha", kind: "remote" },
  { url: "http://localhost:4096", name: "Local", kind: "local" },
  { url: "http://beta.test", name: "Build box", kind: "remote" },
];

afterEach(cleanup);

const rows = () => screen.queryAllByRole("option").map((o) => o.textContent);
const activeRow = () => document.querySelector('[data-slot="list-item"][data-active]')?.textContent;
const search = () => screen.getByRole("combobox") as HTMLInputElement;
const type = (text: string) => {
  search().value = text;
  fireEvent.input(search());
};

function serverList(extra: Partial<Parameters<typeof List<Server>>[0]> = {}) {
  const onSelect = vi.fn();
  render(() => (
    <List<Server>
      items={SERVERS}
      key={(s) => s.url}
      filterKeys={["name", "url"]}
      search={{ placeholder: "Search servers" }}
      onSelect={onSelect}
      {...extra}
    >
      {(s) => s.name}
    </List>
  ));
  return onSelect;
}

describe("List filter", () => {
  it("matches the filter keys fuzzily and without regard to case", () => {
    const onFilter = vi.fn();
    serverList({ onFilter });
    expect(rows()).toEqual(["Alpha", "Local", "Build box"]);
    type("BLDB");
    expect(rows()).toEqual(["Build box"]);
    // The second key takes part: only Local's address holds "4096".
    type("4096");
    expect(rows()).toEqual(["Local"]);
    expect(onFilter.mock.calls.map((c) => c[0])).toEqual(["BLDB", "4096"]);
  });

  it("matches a list of texts directly and says when nothing matches", () => {
    render(() => (
      <List<string> items={["main.ts", "readme.md"]} key={(s) => s} search={{}}>
        {(s) => s}
      </List>
    ));
    type("rdme");
    expect(rows()).toEqual(["readme.md"]);
    type("zzz");
    expect(rows()).toEqual([]);
    expect(screen.getByRole("status").textContent).toBe("No results for “zzz”");
  });

  // The texts around the filter carry the language's own spacing and quotation marks.
  it.each([
    ["ja", "「zzz」に一致する結果はありません"],
    ["zh", "未找到与“zzz”相关的结果"],
    ["fr", "Aucun résultat pour «\u202fzzz\u202f»"],
    ["de", "Keine Ergebnisse für „zzz“"],
  ] as const)("says in %s that nothing matches, without stray blanks", async (locale, said) => {
    await loadLocale(locale);
    const t = (key: string) => translate(appDictionary(locale), key) ?? key;
    render(() => (
      <UiI18nProvider value={{ locale: () => locale, t }}>
        <List<string> items={["main.ts"]} key={(s) => s} search={{}}>
          {(s) => s}
        </List>
      </UiI18nProvider>
    ));
    type("zzz");
    expect(screen.getByRole("status").textContent).toBe(said);
  });

  it("asks a function of the filter, shows the loading text meanwhile and drops overtaken answers", async () => {
    const pending = new Map<string, (items: string[]) => void>();
    const items = (filter: string) => new Promise<string[]>((resolve) => pending.set(filter, resolve));
    render(() => (
      <List<string> items={items} key={(s) => s} search={{}} loadingMessage="Loading folders" emptyMessage="No folders">
        {(s) => s}
      </List>
    ));
    expect(screen.getByRole("status").textContent).toBe("Loading folders");
    pending.get("")!(["src", "docs"]);
    await Promise.resolve();
    expect(rows()).toEqual(["src", "docs"]);

    type("s");
    type("sr");
    pending.get("sr")!(["src"]);
    await Promise.resolve();
    pending.get("s")!(["src", "docs", "scripts"]);
    await Promise.resolve();
    expect(rows()).toEqual(["src"]);

    type("none");
    pending.get("none")!([]);
    await Promise.resolve();
    expect(screen.getByRole("status").textContent).toBe("No folders");
  });

  it("shows a prefiltered answer as it is, even where the text would not match it", () => {
    // "../" names the parent folder, whose path holds no dots.
    const items = (filter: string) => (filter === "../" ? ["/home/u/p", "/home/u/q"] : []);
    render(() => (
      <List<string> items={items} key={(s) => s} search={{}} prefiltered>
        {(s) => s}
      </List>
    ));
    type("../");
    expect(rows()).toEqual(["/home/u/p", "/home/u/q"]);
  });

  it("replaces the filter and asks again through its ref", () => {
    let ref!: ListRef;
    const items = vi.fn((filter: string) => ["one", "two", "three"].filter((s) => s.includes(filter)));
    render(() => (
      <List<string> items={items} key={(s) => s} search={{}} ref={(r) => (ref = r)}>
        {(s) => s}
      </List>
    ));
    ref.setFilter("t");
    expect(search().value).toBe("t");
    expect(rows()).toEqual(["two", "three"]);
    ref.setFilter("t");
    expect(items.mock.calls.map((c) => c[0])).toEqual(["", "t", "t"]);
  });
});

describe("List groups", () => {
  it("groups items, orders the groups and renders their headers", () => {
    serverList({
      groupBy: (s) => s.kind,
      sortGroupsBy: (a, b) => a.category.localeCompare(b.category),
      groupHeader: (g) => <h3>{`${g.category} (${g.items.length})`}</h3>,
    });
    const groups = screen.getAllByRole("group");
    expect(groups.map((g) => g.querySelector("h3")!.textContent)).toEqual(["local (1)", "remote (2)"]);
    expect(rows()).toEqual(["Local", "Alpha", "Build box"]);
    // Keyboard order follows the groups as shown.
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    expect(activeRow()).toBe("Alpha");
  });
});

describe("List keyboard", () => {
  it.each<[string, KeyboardEventInit[], string | undefined]>([
    ["Enter chooses the first row", [{ key: "Enter" }], "Alpha"],
    ["ArrowDown then Enter", [{ key: "ArrowDown" }, { key: "Enter" }], "Local"],
    ["ArrowUp wraps to the last row", [{ key: "ArrowUp" }, { key: "Enter" }], "Build box"],
    ["Ctrl+N moves down", [{ key: "n", ctrlKey: true }, { key: "n", ctrlKey: true }, { key: "Enter" }], "Build box"],
    ["Ctrl+P moves up", [{ key: "ArrowDown" }, { key: "p", ctrlKey: true }, { key: "Enter" }], "Alpha"],
    ["Enter while composing is ignored", [{ key: "Enter", isComposing: true }], undefined],
    ["the composition's Enter (key code 229) is ignored", [{ key: "Enter", keyCode: 229 }], undefined],
  ])("%s", (_, keys, chosen) => {
    const onSelect = serverList();
    for (const init of keys) fireEvent.keyDown(search(), init);
    expect(onSelect.mock.calls.map((c) => c[0].name)).toEqual(chosen ? [chosen] : []);
  });

  it("highlights nothing until the user moves when asked to", () => {
    const onSelect = serverList({ noInitialSelection: true });
    expect(activeRow()).toBeUndefined();
    fireEvent.keyDown(search(), { key: "Enter" });
    expect(onSelect).not.toHaveBeenCalled();
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    expect(activeRow()).toBe("Alpha");
  });

  it("lets onKeyEvent see the event and the highlighted item first and skips what it handled", () => {
    const seen: (string | undefined)[] = [];
    const onSelect = serverList({
      onKeyEvent: (event, item) => {
        seen.push(item?.name);
        if (event.key === "Tab" || event.key === "ArrowDown") event.preventDefault();
      },
    });
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    expect(activeRow()).toBe("Alpha");
    fireEvent.keyDown(search(), { key: "Enter" });
    expect(seen).toEqual(["Alpha", "Alpha"]);
    expect(onSelect).toHaveBeenCalledTimes(1);
  });

  it("chooses a clicked row", () => {
    const onSelect = serverList();
    fireEvent.click(screen.getByRole("option", { name: "Build box" }));
    expect(onSelect.mock.calls[0]![0].url).toBe("http://beta.test");
  });

  it("waits with an Enter pressed while the items are answering, and forgets it when the text changes", async () => {
    const pending = new Map<string, (items: string[]) => void>();
    const items = (filter: string) => new Promise<string[]>((resolve) => pending.set(filter, resolve));
    const onSelect = vi.fn();
    render(() => (
      <List<string> items={items} key={(s) => s} search={{}} onSelect={onSelect}>
        {(s) => s}
      </List>
    ));
    pending.get("")!(["old", "other"]);
    await Promise.resolve();
    expect(activeRow()).toBe("old");

    // The last answer's rows are hidden: neither Enter nor the arrows act on them.
    type("n");
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    fireEvent.keyDown(search(), { key: "Enter" });
    expect(onSelect).not.toHaveBeenCalled();
    pending.get("n")!(["new", "next"]);
    await Promise.resolve();
    expect(onSelect.mock.calls).toEqual([["new"]]);

    type("ne");
    fireEvent.keyDown(search(), { key: "Enter" });
    type("nex");
    pending.get("ne")!(["new"]);
    pending.get("nex")!(["next"]);
    await Promise.resolve();
    expect(onSelect.mock.calls).toEqual([["new"]]);
    expect(activeRow()).toBe("next");
  });

  it("highlights the caller's row for each new text, else the first; the same text keeps the user's row", () => {
    const [items, setItems] = createSignal(["apple", "apricot", "banana"]);
    render(() => (
      <List<string>
        items={items()}
        key={(s) => s}
        search={{}}
        highlight={(rows, filter) => rows.find((row) => row === filter)}
      >
        {(s) => s}
      </List>
    ));
    expect(activeRow()).toBe("apple");
    type("apricot");
    expect(activeRow()).toBe("apricot");
    type("ap");
    expect(activeRow()).toBe("apple");
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    setItems(["avocado", "apple", "apricot"]);
    expect(activeRow()).toBe("apricot");
    // A row the user left behind at a shorter text does not stay highlighted at a longer one.
    type("apple");
    expect(activeRow()).toBe("apple");
  });

  it("keeps the highlighted row when the items change around it", () => {
    const [items, setItems] = createSignal(SERVERS);
    serverList({
      get items() {
        return items();
      },
    });
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    setItems([SERVERS[2]!, ...SERVERS]);
    expect(activeRow()).toBe("Local");
  });
});
