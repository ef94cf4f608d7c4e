// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeCore, link, pendingFiles } from "../engine/fakeCore";
import type { EngineEnv } from "../engine/types";
import { fakeServices } from "../test/fakeServices";
import { gate } from "../test/gate";
import { settle } from "../test/settle";
import { AppFrame } from "./AppFrame";
import { EngineProvider, useEngine } from "./EngineProvider";
import { ServicesContext } from "./services";
import type { Services } from "./services";

afterEach(cleanup);

function Counter() {
  const [n, setN] = useState(0);
  return (
    <button type="button" onClick={() => setN(n + 1)}>
      count {n}
    </button>
  );
}

const views = {
  folders: () => <div>folders view</div>,
  favorites: () => <div>favourites view</div>,
  compress: () => <Counter />,
  rename: () => <div>rename view</div>,
};

async function mount(services: Services, core: FakeCore) {
  const env: EngineEnv = {
    ...core.env(),
    settings: () => services.loadSettings(),
  };
  render(
    <ServicesContext.Provider value={services}>
      <EngineProvider env={env}>
        <AppFrame views={views} />
      </EngineProvider>
    </ServicesContext.Provider>,
  );
  await settle();
}

describe("AppFrame", () => {
  it("shows the sign-in button signed out and the watch pill signed in", async () => {
    const fake = fakeServices();
    await mount(fake.services, new FakeCore());
    expect(screen.getByRole("button", { name: "Sign in · Settings" })).toBeTruthy();
    expect(screen.queryByText(/watching/)).toBeNull();
    cleanup();

    const signed = fakeServices();
    signed.signIn("tok", "Ana");
    const core = new FakeCore();
    core.links = [link("a"), link("b")];
    await mount(signed.services, core);
    expect(screen.getByText("● 2 watching")).toBeTruthy();
    expect(screen.getByRole("button", { name: "● Ana · Settings" })).toBeTruthy();
  });

  it("discards a view's state when its tab is left", async () => {
    const fake = fakeServices();
    await mount(fake.services, new FakeCore());
    expect(screen.getByText("folders view")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Compress & Upload" }));
    fireEvent.click(screen.getByRole("button", { name: "count 0" }));
    expect(screen.getByRole("button", { name: "count 1" })).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Rename" }));
    fireEvent.click(screen.getByRole("tab", { name: "Compress & Upload" }));
    expect(screen.getByRole("button", { name: "count 0" })).toBeTruthy();
  });

  it("signs in by code with the identifier as the name when the user has none", async () => {
    const fake = fakeServices();
    await mount(fake.services, new FakeCore());
    fireEvent.click(screen.getByRole("button", { name: "Sign in · Settings" }));
    expect(screen.queryByText("API base URL")).toBeNull();
    const id = screen.getByRole("textbox", { name: "phone or email" });
    const send = () => screen.getByRole<HTMLButtonElement>("button", { name: "Send code" });
    fireEvent.change(id, { target: { value: "ab" } });
    expect(send().disabled).toBe(true);
    fireEvent.change(id, { target: { value: "ana" } });
    expect(send().disabled).toBe(false);
    await act(async () => fireEvent.click(send()));
    expect(screen.getByText("Code sent. Enter it below.")).toBeTruthy();
    const verify = () => screen.getByRole<HTMLButtonElement>("button", { name: "Verify" });
    fireEvent.change(screen.getByRole("textbox", { name: "OTP" }), { target: { value: "123" } });
    expect(verify().disabled).toBe(true);
    fireEvent.change(screen.getByRole("textbox", { name: "OTP" }), { target: { value: "1234" } });
    await act(async () => fireEvent.click(verify()));
    expect(fake.services.otpVerify).toHaveBeenCalledWith("http://svc", "ana", "1234");
    expect(screen.getByText("Signed in as ana.")).toBeTruthy();
    expect(fake.settings()).toMatchObject({ token: "tok", userName: "ana" });
    expect(screen.getByText("0 event(s) available")).toBeTruthy();
    expect(screen.getByRole("button", { name: "● ana · Settings" })).toBeTruthy();

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Sign out" })));
    expect(screen.getByText("Signed out.")).toBeTruthy();
    expect(fake.settings()).toMatchObject({ token: null, userName: null });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.getByRole("button", { name: "Sign in · Settings" })).toBeTruthy();
  });

  it("shows a refused request's text as the message", async () => {
    const fake = fakeServices({
      otpRequest: async () => {
        throw "could not send code (429 Too Many Requests)";
      },
    });
    await mount(fake.services, new FakeCore());
    fireEvent.click(screen.getByRole("button", { name: "Sign in · Settings" }));
    fireEvent.change(screen.getByRole("textbox", { name: "phone or email" }), {
      target: { value: "ana@x" },
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Send code" })));
    expect(screen.getByText("could not send code (429 Too Many Requests)")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Send code" })).toBeTruthy();
  });
});

function press(key: string) {
  fireEvent.keyDown(document.activeElement ?? document.body, { key });
}

describe("the settings dialog at the keyboard", () => {
  it("opens at the identifier field and closes on Escape back to its button", async () => {
    const fake = fakeServices();
    await mount(fake.services, new FakeCore());
    const account = screen.getByRole("button", { name: "Sign in · Settings" });
    account.focus();
    fireEvent.click(account);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "phone or email" }));
    press("Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(account);
  });

  it("is closed by a click on its backdrop, not by one inside", async () => {
    const fake = fakeServices();
    await mount(fake.services, new FakeCore());
    fireEvent.click(screen.getByRole("button", { name: "Sign in · Settings" }));
    const box = screen.getByRole("dialog", { name: "Settings" });
    fireEvent.click(box);
    fireEvent.click(screen.getByText("Account"));
    fireEvent.click(screen.getByRole("textbox", { name: "phone or email" }));
    expect(screen.getByRole("dialog", { name: "Settings" })).toBe(box);
    fireEvent.click(document.querySelector(".modal-backdrop") as Element);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it('moves the focus to the identifier field when "Sign out" goes', async () => {
    const fake = fakeServices();
    fake.signIn("tok", "Ana");
    await mount(fake.services, new FakeCore());
    fireEvent.click(screen.getByRole("button", { name: "● Ana · Settings" }));
    const signOut = screen.getByRole("button", { name: "Sign out" });
    signOut.focus();
    await act(async () => fireEvent.click(signOut));
    await settle();
    expect(screen.getByText("Signed out.")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "phone or email" }));
  });

  it("sends a code once for Enter pressed again, while sending or once sent", async () => {
    const sending = gate(async () => null);
    const fake = fakeServices({ otpRequest: vi.fn(sending.call) });
    await mount(fake.services, new FakeCore());
    fireEvent.click(screen.getByRole("button", { name: "Sign in · Settings" }));
    const id = screen.getByRole("textbox", { name: "phone or email" });
    fireEvent.change(id, { target: { value: "ana" } });
    await act(async () => press("Enter"));
    await act(async () => press("Enter"));
    expect(fake.services.otpRequest).toHaveBeenCalledTimes(1);
    sending.release();
    await settle();
    expect(screen.getByText("Code sent. Enter it below.")).toBeTruthy();
    id.focus();
    await act(async () => press("Enter"));
    await settle();
    expect(fake.services.otpRequest).toHaveBeenCalledTimes(1);
  });

  it("sends the code and verifies it with Enter, the code field taking the focus", async () => {
    const fake = fakeServices();
    await mount(fake.services, new FakeCore());
    fireEvent.click(screen.getByRole("button", { name: "Sign in · Settings" }));
    const id = screen.getByRole("textbox", { name: "phone or email" });
    fireEvent.change(id, { target: { value: "an" } });
    press("Enter");
    expect(fake.services.otpRequest).not.toHaveBeenCalled();
    fireEvent.change(id, { target: { value: "ana" } });
    await act(async () => press("Enter"));
    expect(fake.services.otpRequest).toHaveBeenCalledWith("http://svc", "ana");
    expect(screen.getByText("Code sent. Enter it below.")).toBeTruthy();
    const code = screen.getByRole("textbox", { name: "OTP" });
    expect(document.activeElement).toBe(code);
    fireEvent.change(code, { target: { value: "123" } });
    press("Enter");
    expect(fake.services.otpVerify).not.toHaveBeenCalled();
    fireEvent.change(code, { target: { value: "1234" } });
    await act(async () => press("Enter"));
    expect(fake.services.otpVerify).toHaveBeenCalledWith("http://svc", "ana", "1234");
    expect(screen.getByText("Signed in as ana.")).toBeTruthy();
    // The code field went away with the focus in it: Tab brings the focus back inside.
    press("Tab");
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
  });
});

describe("signing in when the credential store refuses the token", () => {
  it("goes on signed in, says so, and sends the files that waited", async () => {
    const refusal =
      "The system's credential store refused to store the session token: no Secret Service";
    const fake = fakeServices();
    const save = fake.services.saveSettings;
    // The record and the copy in memory change; only the store refuses.
    fake.services.saveSettings = async (next) => {
      await save(next);
      if (next.token) throw refusal;
    };
    const core = new FakeCore();
    core.links = [link("a")];
    core.pending = { a: pendingFiles("a", 2) };
    await mount(fake.services, core);
    expect(core.named("upload_files")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Sign in · Settings" }));
    fireEvent.change(screen.getByRole("textbox", { name: "phone or email" }), {
      target: { value: "ana" },
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Send code" })));
    fireEvent.change(screen.getByRole("textbox", { name: "OTP" }), { target: { value: "1234" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Verify" })));
    await settle();
    expect(screen.getByText(refusal)).toBeTruthy();
    expect(screen.getByText("Signed in as ana")).toBeTruthy();
    expect(core.named("upload_files")).toHaveLength(2);
  });
});

describe("useEngine", () => {
  it("fails outside its provider", () => {
    function Bare() {
      useEngine();
      return null;
    }
    expect(() => render(<Bare />)).toThrow("useEngine outside <EngineProvider>");
  });
});
