// @vitest-environment jsdom
// The page's HTML carries the frame, so the window shows it before the script has started; the
// script's first drawing then replaces it in place. Whatever differs between the two would jump.
import { cleanup, render } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";

import { FakeCore, link } from "../engine/fakeCore";
import type { EngineEnv } from "../engine/types";
import { fakeServices } from "../test/fakeServices";
import { AppFrame } from "./AppFrame";
import { EngineProvider } from "./EngineProvider";
import { ServicesContext } from "./services";

afterEach(cleanup);

const views = {
  folders: () => <p>folders view</p>,
  favorites: () => null,
  compress: () => null,
  rename: () => null,
};

/** The page's own root element, as the browser parses "index.html". */
function pageRoot(): Element {
  const html = readFileSync(resolve(__dirname, "../../index.html"), "utf8");
  const root = new DOMParser().parseFromString(html, "text/html").getElementById("root");
  if (!root) throw new Error("index.html has no root element");
  return root;
}

/**
 * A tree as layout sees it: elements with their attributes, text with blanks collapsed, blank
 * text between elements dropped (it draws nothing in the frame's flex rows). The panel's
 * content and the account button's label and inert attributes are left out: the view and the
 * account are what the script brings.
 */
function shape(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) {
    const text = (node.textContent ?? "").replace(/\s+/g, " ");
    return text.trim() === "" ? "" : JSON.stringify(text);
  }
  if (!(node instanceof Element)) return "";
  const account = node.classList.contains("account-button");
  const attributes = [...node.attributes]
    .filter((a) => !account || !["disabled", "aria-hidden", "tabindex", "style"].includes(a.name))
    .map((a) => `${a.name}=${JSON.stringify(a.value)}`)
    .sort();
  const children =
    account || node.classList.contains("panel")
      ? []
      : [...node.childNodes].map(shape).filter((s) => s !== "");
  return `<${node.localName} ${attributes.join(" ")}>${children.join("")}</${node.localName}>`;
}

/** The frame's first drawing: what the DOM holds right after the first render, before the engine has answered anything. */
function firstDrawing(signedIn: string | null): Element {
  const fake = fakeServices();
  if (signedIn) fake.signIn("tok", signedIn);
  const core = new FakeCore();
  core.links = [link("a")];
  const env: EngineEnv = { ...core.env(), settings: () => fake.services.loadSettings() };
  const { container } = render(
    <ServicesContext.Provider value={fake.services}>
      <EngineProvider env={env}>
        <AppFrame views={views} />
      </EngineProvider>
    </ServicesContext.Provider>,
  );
  return container;
}

describe("the frame in the page's HTML", () => {
  it.each([
    ["signed out", null],
    ["signed in", "Ana"],
  ])("is the frame's first drawing, %s, but for the account and the view", (_, name) => {
    const page = pageRoot();
    const drawn = firstDrawing(name);
    expect(page.children).toHaveLength(1);
    expect(drawn.querySelector(".panel")?.textContent).toBe("folders view");
    expect([...page.children].map(shape)).toEqual([...drawn.children].map(shape));
  });

  it("holds its place for the account button but names no account", () => {
    const button = pageRoot().querySelector(".account-button");
    expect(button?.textContent).toBe("\u00a0");
    expect(button?.getAttribute("aria-hidden")).toBe("true");
    expect(button?.getAttribute("style")).toBe("visibility: hidden");
    expect(button?.hasAttribute("disabled")).toBe(true);
    expect(pageRoot().querySelector(".panel")?.childNodes).toHaveLength(0);
  });
});
