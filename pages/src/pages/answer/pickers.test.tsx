// The panel's list and colour controls are drawn in the page: no control may ask the web view for a
// native picker window, and the drawn ones answer the keyboard and the pointer as the native ones did.
import { fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEY } from "../../lib/i18n";
import { emitTo, mountPage } from "./answerTestKit";
import { ListPicker, type PickerOption } from "./ListPicker";
import { ACCENT_SWATCHES, Swatches } from "./Swatches";
import type { FakeBridge } from "../../test/fakeBridge";

const FRUIT: PickerOption[] = [
  { value: "a", label: "Apple" },
  { value: "b", label: "Banana" },
  { value: "c", label: "Cherry" },
];

function Harness({ initial = "b", onChange }: { initial?: string; onChange: (v: string) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <label htmlFor="fruit">Fruit</label>
      <ListPicker
        id="fruit"
        options={FRUIT}
        value={value}
        listLabel="Fruit"
        onChange={(v) => {
          onChange(v);
          setValue(v);
        }}
      />
      <button type="button">elsewhere</button>
    </>
  );
}

const combo = () => screen.getByRole("combobox", { name: "Fruit" });
const shown = () => combo().querySelector(".picker-value")?.textContent;
const key = (k: string) => fireEvent.keyDown(combo(), { key: k });

describe("list drawn in the page", () => {
  it.each([
    ["Down, Down, Enter picks two below", ["ArrowDown", "ArrowDown", "Enter"], "Cherry", ["c"]],
    ["Enter, Up, Space picks one above", ["Enter", "ArrowUp", " "], "Apple", ["a"]],
    ["Down past the end stays on the last", [" ", "End", "ArrowDown", "ArrowDown", "Enter"], "Cherry", ["c"]],
    ["Home then Enter picks the first", ["ArrowDown", "Home", "Enter"], "Apple", ["a"]],
    ["Enter on the current option changes nothing", ["Enter", "Enter"], "Banana", []],
    ["Escape closes without a choice", ["ArrowDown", "ArrowDown", "Escape"], "Banana", []],
  ])("%s", (_name, keys, label, changes) => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    for (const k of keys) key(k);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(combo()).toHaveAttribute("aria-expanded", "false");
    expect(shown()).toBe(label);
    expect(onChange.mock.calls.map((c) => c[0])).toEqual(changes);
  });

  it("opens on the current option, marks it, and follows the active one for assistive technology", () => {
    render(<Harness onChange={() => {}} />);
    fireEvent.click(combo());
    const list = screen.getByRole("listbox", { name: "Fruit" });
    expect(combo()).toHaveAttribute("aria-expanded", "true");
    expect(within(list).getByRole("option", { selected: true })).toHaveTextContent("Banana");
    const activeId = () => combo().getAttribute("aria-activedescendant");
    expect(document.getElementById(activeId()!)).toHaveTextContent("Banana");
    key("ArrowDown");
    expect(document.getElementById(activeId()!)).toHaveTextContent("Cherry");
  });

  it("a click on an option picks it; leaving the list closes it without a choice", () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    fireEvent.click(combo());
    const cherry = screen.getByRole("option", { name: "Cherry" });
    // Pressing the option must not take the focus away from the list before the click lands.
    expect(fireEvent.mouseDown(cherry)).toBe(false);
    fireEvent.click(cherry);
    expect(onChange).toHaveBeenCalledWith("c");
    expect(shown()).toBe("Cherry");

    fireEvent.click(combo());
    fireEvent.blur(combo());
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("shows a value that is not in the list as itself", () => {
    render(<ListPicker options={FRUIT} value="gone" onChange={() => {}} />);
    expect(screen.getByRole("combobox")).toHaveTextContent("gone");
  });
});

describe("accent swatches", () => {
  function Accent({ initial, onChange }: { initial: string; onChange: (v: string) => void }) {
    const [value, setValue] = useState(initial);
    return (
      <>
        <span id="accent-label">Accent</span>
        <Swatches
          labelledBy="accent-label"
          value={value}
          onChange={(v) => {
            onChange(v);
            setValue(v);
          }}
        />
      </>
    );
  }
  const group = () => screen.getByRole("radiogroup", { name: "Accent" });
  const checked = () => within(group()).getByRole("radio", { checked: true }).getAttribute("aria-label");

  it("checks the current colour whatever its case, and arrows move the choice round the row", () => {
    const onChange = vi.fn();
    render(<Accent initial="#7FD1B9" onChange={onChange} />);
    expect(checked()).toBe("#7fd1b9");
    const first = within(group()).getByRole("radio", { checked: true });
    expect(first).toHaveAttribute("tabindex", "0");
    fireEvent.keyDown(first, { key: "ArrowLeft" });
    expect(checked()).toBe(ACCENT_SWATCHES.at(-1));
    expect(document.activeElement).toBe(within(group()).getByRole("radio", { checked: true }));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    expect(onChange.mock.calls.map((c) => c[0])).toEqual([ACCENT_SWATCHES.at(-1), "#7fd1b9"]);
  });

  it.each([
    ["a stored colour outside the row is kept, first and checked", "#123456", "#123456", ACCENT_SWATCHES.length + 1],
    ["a value that is no colour adds nothing and checks nothing", "teal", null, ACCENT_SWATCHES.length],
  ])("%s", (_name, initial, expected, count) => {
    render(<Accent initial={initial} onChange={() => {}} />);
    const radios = within(group()).getAllByRole("radio");
    expect(radios).toHaveLength(count);
    expect(within(group()).queryByRole("radio", { checked: true })?.getAttribute("aria-label") ?? null).toBe(expected);
    // Some swatch is always reachable with Tab.
    expect(radios.filter((r) => r.getAttribute("tabindex") === "0")).toHaveLength(1);
  });
});

describe("settings panel controls", () => {
  let fake: FakeBridge;
  beforeEach(() => localStorage.setItem(STORAGE_KEY, "en"));
  afterEach(() => fake?.uninstall());

  it("uses no control that opens a native window", async () => {
    fake = await mountPage({ get_legends: () => ({ active: "a", body: "", names: ["a", "b"] }) });
    await emitTo(fake, "settings_toggle", {});
    const panel = screen.getByRole("region", { name: "Settings" });
    expect(panel.querySelectorAll("select, input[type=color], input[type=date], input[type=file], datalist")).toHaveLength(0);
    expect(within(panel).getAllByRole("combobox")).toHaveLength(2);
  });

  it("Escape in an open list closes the list and keeps the panel", async () => {
    fake = await mountPage();
    await emitTo(fake, "settings_toggle", {});
    const language = screen.getByLabelText("Language / Язык");
    fireEvent.click(language);
    expect(screen.getByRole("listbox", { name: "Language / Язык" })).toBeInTheDocument();
    fireEvent.keyDown(language, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(screen.getByRole("region", { name: "Settings" })).toBeInTheDocument();
    fireEvent.keyDown(language, { key: "Escape" });
    expect(screen.queryByRole("region", { name: "Settings" })).toBeNull();
  });
});
