// Sign-in by one-time code, sign-out, and the account's event count.
import { useEffect, useRef, useState } from "react";

import { Dialog } from "../components/Dialog";
import { LabelledField } from "../components/LabelledField";
import { failureText } from "../shared/failure";
import { useEngine } from "./EngineProvider";
import { useServices } from "./services";
import type { Settings } from "./services";

function displayName(user: unknown, identifier: string): string {
  if (user && typeof user === "object" && "name" in user) {
    const name = user.name;
    if (typeof name === "string" && name !== "") return name;
  }
  return identifier;
}

export function SettingsModal({ onClose }: { onClose: () => void }) {
  const services = useServices();
  const { engine, snapshot } = useEngine();
  const [record, setRecord] = useState<Settings>(() => services.loadSettings());
  const [identifier, setIdentifier] = useState("");
  const [code, setCode] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");

  // "Sign out" goes away with the focus on it: the focus moves to the identifier field that
  // takes its place, ready for the next sign-in.
  const identifierField = useRef<HTMLInputElement>(null);
  const focusIdentifier = useRef(false);
  useEffect(() => {
    if (!focusIdentifier.current || record.token) return;
    focusIdentifier.current = false;
    identifierField.current?.focus();
  });

  const canSend = !busy && identifier.length >= 3;
  const canVerify = !busy && code.length >= 4;

  // The engine learns of every change, also when the credential store refuses the token: the
  // copy in memory has changed by then, and the session goes on as asked.
  const save = async (next: Settings) => {
    setRecord(next);
    try {
      await services.saveSettings(next);
    } finally {
      engine.settingsChanged();
    }
  };

  const sendCode = async () => {
    setBusy(true);
    setMessage("");
    try {
      await services.otpRequest(record.baseUrl, identifier);
      setCodeSent(true);
      setMessage("Code sent. Enter it below.");
    } catch (error) {
      setMessage(failureText(error));
    }
    setBusy(false);
  };

  const verify = async () => {
    setBusy(true);
    setMessage("");
    try {
      const login = await services.otpVerify(record.baseUrl, identifier, code);
      const name = displayName(login.user, identifier);
      try {
        await save({ ...record, token: login.token, userName: name });
        setMessage(`Signed in as ${name}.`);
      } catch (error) {
        setMessage(failureText(error));
      }
      setCodeSent(false);
      setCode("");
      await engine.refreshEvents();
    } catch (error) {
      setMessage(failureText(error));
    }
    setBusy(false);
  };

  const signOut = async () => {
    focusIdentifier.current = true;
    try {
      await save({ ...record, token: null, userName: null });
      setMessage("Signed out.");
    } catch (error) {
      setMessage(failureText(error));
    }
    void engine.refreshEvents();
  };

  return (
    <Dialog title="Settings" onClose={onClose}>
      {services.apiBaseEditable ? (
        <LabelledField label="API base URL" names place="dialog">
          <input
            className="field"
            value={record.baseUrl}
            onChange={(e) => void save({ ...record, baseUrl: e.target.value })}
          />
        </LabelledField>
      ) : null}
      <LabelledField label="Account" place="dialog">
        {record.token ? (
          <div className="modal-row">
            <span className="ok-text">
              Signed in{record.userName ? ` as ${record.userName}` : ""}
            </span>
            <button type="button" className="btn ghost" onClick={() => void signOut()}>
              Sign out
            </button>
          </div>
        ) : (
          <div className="modal-row">
            <input
              ref={identifierField}
              className="field grow"
              placeholder="phone or email"
              aria-label="phone or email"
              value={identifier}
              onChange={(e) => setIdentifier(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !codeSent && canSend) void sendCode();
              }}
            />
            {codeSent ? (
              <>
                <input
                  className="field otp"
                  placeholder="OTP"
                  aria-label="OTP"
                  style={{ width: 90 }}
                  value={code}
                  onChange={(e) => setCode(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter" && canVerify) void verify();
                  }}
                  // The code is what the user types next, once it was sent.
                  autoFocus
                />
                <button
                  type="button"
                  className="btn primary"
                  disabled={!canVerify}
                  onClick={() => void verify()}
                >
                  Verify
                </button>
              </>
            ) : (
              <button
                type="button"
                className="btn ghost"
                disabled={!canSend}
                onClick={() => void sendCode()}
              >
                Send code
              </button>
            )}
          </div>
        )}
      </LabelledField>
      {record.token ? (
        <LabelledField label="Events" place="dialog">
          <div className="modal-row">
            <span className="ok-text">
              {snapshot.loadingEvents ? "Loading…" : `${snapshot.events.length} event(s) available`}
            </span>
            <button type="button" className="btn ghost" onClick={() => void engine.refreshEvents()}>
              Refresh
            </button>
          </div>
        </LabelledField>
      ) : null}
      {message ? <div className="modal-message">{message}</div> : null}
    </Dialog>
  );
}
