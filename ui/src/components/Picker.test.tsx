// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { EVENT_TYPE_OPTIONS } from "./eventTypes";
import type { PickerOption } from "./Picker";
import { Picker } from "./Picker";

afterEach(cleanup);

const fruit: PickerOption[] = [
  { value: "a", label: "Apple", group: "Tree" },
  { value: "p", label: "Pear", group: "Tree", hint: "green" },
  { value: "s", label: "Strawberry", group: "Field" },
];

function open(label = "Fruit") {
  fireEvent.click(screen.getByRole("button", { name: label }));
}

function highlighted() {
  return document.querySelector(".picker-row.highlighted")?.textContent;
}

describe("Picker", () => {
  it("shows the chosen label with its hint, or the placeholder", () => {
    const { rerender } = render(
      <Picker value="p" options={fruit} onChange={() => {}} ariaLabel="Fruit" />,
    );
    expect(screen.getByRole("button", { name: "Fruit" }).textContent).toContain("Peargreen");
    rerender(<Picker value="zz" options={fruit} onChange={() => {}} ariaLabel="Fruit" />);
    expect(document.querySelector(".picker-value.muted")?.textContent).toBe("Choose…");
    open();
    expect(highlighted()).toBe("Apple");
  });

  it("opens at the chosen option and wraps with the arrows through the action row", () => {
    const onSelect = vi.fn();
    render(
      <Picker
        value="s"
        options={fruit}
        onChange={() => {}}
        ariaLabel="Fruit"
        action={{ label: "Add fruit", onSelect }}
      />,
    );
    const button = screen.getByRole("button", { name: "Fruit" });
    fireEvent.keyDown(button, { key: "ArrowDown" });
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect(highlighted()).toBe("Strawberry");
    fireEvent.keyDown(button, { key: "ArrowDown" });
    expect(highlighted()).toContain("Add fruit");
    fireEvent.keyDown(button, { key: "ArrowDown" });
    expect(highlighted()).toBe("Apple");
    fireEvent.keyDown(button, { key: "ArrowUp" });
    expect(highlighted()).toContain("Add fruit");
    fireEvent.keyDown(button, { key: "Home" });
    expect(highlighted()).toBe("Apple");
    fireEvent.keyDown(button, { key: "End" });
    fireEvent.keyDown(button, { key: "Enter" });
    expect(onSelect).toHaveBeenCalledOnce();
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("calls back for the option that already is the value, and Escape chooses nothing", () => {
    const onChange = vi.fn();
    render(<Picker value="a" options={fruit} onChange={onChange} ariaLabel="Fruit" />);
    open();
    fireEvent.click(screen.getByRole("option", { name: "Apple" }));
    expect(onChange).toHaveBeenCalledWith("a");
    open();
    fireEvent.keyDown(screen.getByRole("button", { name: "Fruit" }), { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    open();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("searches labels only, keeps headings of matching groups, and offers the action", () => {
    const onSelect = vi.fn();
    render(
      <Picker
        value=""
        options={fruit}
        onChange={() => {}}
        ariaLabel="Fruit"
        searchable
        action={{ label: "Add fruit", onSelect }}
      />,
    );
    open();
    const search = screen.getByRole("textbox", { name: "Search…" });
    expect(document.activeElement).toBe(search);
    fireEvent.change(search, { target: { value: "  STRAW " } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Strawberry"]);
    expect([...document.querySelectorAll(".picker-group")].map((g) => g.textContent)).toEqual([
      "Field",
    ]);
    fireEvent.change(search, { target: { value: "green" } });
    expect(screen.getByText("No match for “green”")).toBeTruthy();
    expect(highlighted()).toContain("Add fruit");
    fireEvent.keyDown(search, { key: "Enter" });
    expect(onSelect).toHaveBeenCalledOnce();
  });

  it("opens an empty list to the no-match line", () => {
    render(<Picker value="" options={[]} onChange={() => {}} ariaLabel="Fruit" />);
    open();
    expect(screen.getByText("No match for “”")).toBeTruthy();
  });

  it("finds the festival types in their groups", () => {
    render(
      <Picker
        value="Other"
        options={EVENT_TYPE_OPTIONS}
        onChange={() => {}}
        ariaLabel="Event type"
        searchable
      />,
    );
    expect(EVENT_TYPE_OPTIONS).toHaveLength(47);
    expect(screen.getByRole("button", { name: "Event type" }).textContent).toContain(
      "Other (type your own)",
    );
    open("Event type");
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "FESTIVAL" } });
    const list = screen.getByRole("listbox");
    expect([...list.children].map((c) => c.textContent)).toEqual([
      "College & School Events",
      "Cultural Festival",
      "Sports Festival",
      "Technical Festival",
      "Other Events",
      "Festival",
    ]);
  });

  it("keeps an open list's search and highlight when it is given an equal list again", () => {
    const draw = (options: PickerOption[]) => (
      <Picker value="a" options={options} onChange={() => {}} ariaLabel="Fruit" searchable />
    );
    const { rerender } = render(draw(fruit.map((o) => ({ ...o }))));
    open();
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "r" } });
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "ArrowDown" });
    expect(highlighted()).toBe("Strawberry");
    rerender(draw(fruit.map((o) => ({ ...o }))));
    expect(screen.getByRole<HTMLInputElement>("textbox").value).toBe("r");
    expect(highlighted()).toBe("Strawberry");
    // A list that reads differently starts again from the chosen option.
    rerender(draw([...fruit, { value: "r", label: "Raspberry" }]));
    expect(screen.getByRole<HTMLInputElement>("textbox").value).toBe("");
    expect(highlighted()).toBe("Apple");
  });
});
