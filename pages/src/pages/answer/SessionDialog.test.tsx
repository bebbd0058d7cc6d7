import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEY } from "../../lib/i18n";
import type { FakeBridge } from "../../test/fakeBridge";
import { advance, emitTo, flush, mountPage } from "./answerTestKit";
import { CAPTURE_FRESH_MS, nextPrompt, SAVE_WAIT_MS, type SessionPrompt } from "./SessionDialog";

let fake: FakeBridge;

const dialog = () => screen.getByRole("dialog", { name: "Session" });
const noDialog = () => expect(screen.queryByRole("dialog", { name: "Session" })).not.toBeInTheDocument();
const prompt = (action: string) => emitTo(fake, "session_prompt", { action });

/** A stop confirmed and answered like the back end does, leaving the dialog waiting for the folder. */
async function confirmStop(reply: unknown = { saveWaitMs: 61500, sessionsDir: "/data/sessions" }) {
  fake.on("confirm_session_stop", () => reply);
  await prompt("stop");
  fireEvent.click(within(dialog()).getByRole("button", { name: "End" }));
  await flush();
}

beforeEach(() => {
  localStorage.setItem(STORAGE_KEY, "en");
});

afterEach(() => {
  vi.useRealTimers();
  fake?.uninstall();
  document.body.innerHTML = "";
});

describe("session dialog", () => {
  it.each([
    ["start", "Start a session?", "Start"],
    ["stop", "End the session?", "End"],
  ])("on a %s prompt asks %j with the confirm button focused", async (action, question, confirm) => {
    fake = await mountPage();
    noDialog();
    await prompt(action);
    const d = dialog();
    expect(d).toHaveAttribute("aria-modal", "true");
    expect(d).toHaveAccessibleDescription(question);
    expect(within(d).getByRole("button", { name: confirm })).toHaveFocus();
    expect(within(d).getByRole("button", { name: "Cancel" })).toBeEnabled();
  });

  const MIC_TEXT = "No microphone: no sound server answers";
  const HELPER_TEXT = "The capture helper lumenfold-audio is missing";
  const record = (helper: boolean, mic: boolean) => ({ helper, mic, screen: true, accessibility: true });
  it.each([
    ["no sound server", record(true, false), MIC_TEXT],
    ["no helper", record(false, false), HELPER_TEXT],
    ["capture that works", record(true, true), null],
  ])("before a start, says from the page's recent check whether capture is available: %s", async (_, found, reason) => {
    fake = await mountPage({ get_permissions: () => found });
    const looks = fake.callsOf("get_permissions").length;
    await prompt("start");
    // A recent answer is used as it is: the dialog starts no check of its own.
    expect(fake.callsOf("get_permissions")).toHaveLength(looks);
    const d = dialog();
    expect(within(d).getByRole("button", { name: "Start" })).toBeEnabled();
    if (reason === null) {
      expect(within(d).queryByRole("alert")).toBeNull();
      expect(d).toHaveAccessibleDescription("Start a session?");
      return;
    }
    const warning = within(d).getByRole("alert");
    expect(warning).toHaveTextContent(/^Audio capture is unavailable: a session started now would hear nothing\./);
    expect(warning).toHaveTextContent(reason);
    expect(d).toHaveAccessibleDescription(expect.stringContaining("Audio capture is unavailable"));
  });

  const sound = (soundServer: boolean, mic: boolean, output: boolean) => ({ helper: true, soundServer, mic, output, screen: true, accessibility: true });
  it.each([
    ["an output and no input", sound(true, false, true), "A session started now hears the computer's sound only, not your microphone.", "Connect a microphone", "session-warn"],
    ["an input and no output", sound(true, true, false), "A session started now hears your microphone only, not the computer's sound.", "output device", "session-warn"],
    ["no sound server", sound(false, false, false), "Audio capture is unavailable: a session started now would hear nothing.", "No sound server answers — start PulseAudio or PipeWire.", "session-err"],
    ["a server without devices", sound(true, false, false), "Audio capture is unavailable: a session started now would hear nothing.", "neither a microphone nor an output device", "session-err"],
  ])("before a start, says what a session would hear and what helps: %s", async (_, found, hears, step, style) => {
    fake = await mountPage({ get_permissions: () => found });
    await prompt("start");
    const warning = within(dialog()).getByRole("alert");
    expect(warning.textContent?.startsWith(hears), warning.textContent ?? "").toBe(true);
    expect(warning).toHaveTextContent(step);
    expect(warning).toHaveClass(style);
    expect(dialog()).toHaveAccessibleDescription(expect.stringContaining(hears));
    expect(within(dialog()).getByRole("button", { name: "Start" })).toBeEnabled();
  });

  it("looks again before a start when the page's check is old, and says nothing about capture when ending", async () => {
    vi.useFakeTimers();
    fake = await mountPage();
    // The sound server went away after the check at start-up.
    await advance(CAPTURE_FRESH_MS + 1000);
    fake.on("get_permissions", () => record(true, false));
    const looks = fake.callsOf("get_permissions").length;
    await prompt("stop");
    expect(within(dialog()).queryByRole("alert")).toBeNull();
    expect(fake.callsOf("get_permissions")).toHaveLength(looks);

    await prompt("start");
    expect(fake.callsOf("get_permissions")).toHaveLength(looks + 1);
    expect(within(dialog()).getByRole("alert")).toHaveTextContent(MIC_TEXT);
    // What the dialog found is the page's too: the card's own permission warning shows as well.
    expect(screen.getAllByRole("alert").filter((a) => !dialog().contains(a))).toHaveLength(1);
  });

  it("confirms a start and closes without cancelling", async () => {
    fake = await mountPage({ confirm_session_start: () => null, cancel_session_prompt: () => null });
    await prompt("start");
    await userEvent.click(within(dialog()).getByRole("button", { name: "Start" }));
    await flush();
    expect(fake.callsOf("confirm_session_start")).toHaveLength(1);
    expect(fake.callsOf("cancel_session_prompt")).toHaveLength(0);
    noDialog();
  });

  it("shows a failed start's message unchanged and lets the user try again", async () => {
    let attempts = 0;
    fake = await mountPage({
      confirm_session_start: () => {
        attempts += 1;
        if (attempts === 1) throw new Error("audio helper not found");
        return null;
      },
    });
    await prompt("start");
    const start = within(dialog()).getByRole("button", { name: "Start" });
    await userEvent.click(start);
    await flush();
    expect(within(dialog()).getByRole("alert")).toHaveTextContent(/^audio helper not found$/);
    expect(within(dialog()).getByRole("alert")).toHaveClass("session-hint", "session-err");
    expect(start).toBeEnabled();

    await userEvent.click(start);
    await flush();
    expect(attempts).toBe(2);
    noDialog();
  });

  it("stays busy after a confirmed stop until the folder is saved, keeping an early summary", async () => {
    fake = await mountPage({ reveal_session: () => null, cancel_session_prompt: () => null });
    await confirmStop();
    const d = dialog();
    expect(within(d).getByRole("button", { name: "Saving…" })).toBeDisabled();
    expect(within(d).getByRole("button", { name: "Cancel" })).toBeDisabled();
    expect(d).toHaveAttribute("aria-busy", "true");
    expect(d).toHaveFocus();

    await emitTo(fake, "session_summary", { ok: true, dir: "/data/sessions/1700000000000" });
    expect(within(dialog()).getByRole("button", { name: "Saving…" })).toBeDisabled();

    await emitTo(fake, "session_saved", { dir: "/data/sessions/1700000000000", turns: 2 });
    expect(dialog()).toHaveAccessibleDescription("Saved to /data/sessions/1700000000000");
    expect(within(dialog()).getByText("/data/sessions/1700000000000").tagName).toBe("CODE");
    expect(within(dialog()).getByRole("status")).toHaveTextContent("Summary ready.");
    const reveal = within(dialog()).getByRole("button", { name: "Show in file manager" });
    expect(reveal).toHaveFocus();

    await userEvent.click(reveal);
    await flush();
    expect(fake.callsOf("reveal_session")).toHaveLength(1);
    await userEvent.click(within(dialog()).getByRole("button", { name: "Close" }));
    await flush();
    expect(fake.callsOf("cancel_session_prompt")).toHaveLength(1);
    noDialog();
  });

  it.each([
    ["a save error instead of the summary progress", { dir: "/d/1", turns: 0, error: "disk full" }, null, "disk full", true],
    ["the progress until the summary comes", { dir: "/d/1", turns: 1 }, null, "Writing the summary…", false],
    ["a failed summary with its error", { dir: "/d/1", turns: 1 }, { ok: false, dir: "/d/1", error: "summary request timed out" }, "Summary failed — the transcript is saved. summary request timed out", true],
    ["a failed summary without an error", { dir: "/d/1", turns: 1 }, { ok: false, dir: "/d/1" }, "Summary failed — the transcript is saved.", true],
  ])("after saving shows %s", async (_name, saved, summary, hint, isError) => {
    fake = await mountPage();
    await confirmStop();
    await emitTo(fake, "session_saved", saved);
    if (summary !== null) await emitTo(fake, "session_summary", summary);
    const line = within(dialog()).getByRole(isError ? "alert" : "status");
    expect(line.textContent?.trim()).toBe(hint);
    expect(line).toHaveClass(isError ? "session-err" : "session-hint");
  });

  it("says why the folder could not be shown", async () => {
    const why = "could not reveal /d/1: no file manager opened it (xdg-open exited with status 3); install a file manager or open the folder yourself";
    fake = await mountPage({
      reveal_session: () => {
        throw new Error(why);
      },
    });
    await confirmStop();
    await emitTo(fake, "session_saved", { dir: "/d/1", turns: 1 });
    await userEvent.click(within(dialog()).getByRole("button", { name: "Show in file manager" }));
    await flush();
    expect(within(dialog()).getByRole("alert")).toHaveTextContent(why);
  });

  it("without a folder says so, keeps the reveal button off and focuses close", async () => {
    fake = await mountPage();
    await confirmStop();
    await emitTo(fake, "session_saved", { dir: "", turns: 0, error: "could not create /ro/sessions/1" });
    expect(dialog()).toHaveAccessibleDescription("Saved to folder unavailable");
    expect(within(dialog()).getByRole("button", { name: "Show in file manager" })).toBeDisabled();
    expect(within(dialog()).getByRole("button", { name: "Close" })).toHaveFocus();
    expect(within(dialog()).getByRole("alert")).toHaveTextContent("could not create /ro/sessions/1");
  });

  it("is recreated by a second prompt, its busy state and error gone", async () => {
    fake = await mountPage({
      confirm_session_start: () => {
        throw new Error("no capture");
      },
      confirm_session_stop: () => new Promise(() => {}),
    });
    await prompt("start");
    fireEvent.click(within(dialog()).getByRole("button", { name: "Start" }));
    await flush();
    expect(within(dialog()).getByRole("alert")).toHaveTextContent("no capture");

    await prompt("start");
    expect(within(dialog()).queryByRole("alert")).not.toBeInTheDocument();

    await prompt("stop");
    fireEvent.click(within(dialog()).getByRole("button", { name: "End" }));
    await flush();
    expect(within(dialog()).getByRole("button", { name: "Saving…" })).toBeDisabled();
    await prompt("stop");
    expect(within(dialog()).getByRole("button", { name: "End" })).toBeEnabled();
  });

  it.each([
    ["the cancel button", async () => userEvent.click(within(dialog()).getByRole("button", { name: "Cancel" })), 1],
    ["Escape", async () => userEvent.keyboard("{Escape}"), 1],
    ["a cancel from the back end", async () => prompt("cancel"), 0],
  ])("closes on %s", async (_name, act_, cancels) => {
    fake = await mountPage({ cancel_session_prompt: () => null });
    await prompt("start");
    await act_();
    await flush();
    noDialog();
    expect(fake.callsOf("cancel_session_prompt")).toHaveLength(cancels);
  });

  it("closes even when cancelling fails in the back end", async () => {
    fake = await mountPage({
      cancel_session_prompt: () => {
        throw new Error("gone");
      },
    });
    await prompt("stop");
    await userEvent.click(within(dialog()).getByRole("button", { name: "Cancel" }));
    await flush();
    noDialog();
  });

  it("keeps Tab inside and gives the focus back when it closes", async () => {
    const outside = document.createElement("button");
    outside.textContent = "outside";
    document.body.append(outside);
    fake = await mountPage({ cancel_session_prompt: () => null });
    outside.focus();
    await prompt("start");
    const start = within(dialog()).getByRole("button", { name: "Start" });
    const cancel = within(dialog()).getByRole("button", { name: "Cancel" });
    expect(start).toHaveFocus();
    await userEvent.tab();
    expect(cancel).toHaveFocus();
    await userEvent.tab();
    expect(start).toHaveFocus();
    await userEvent.tab({ shift: true });
    expect(cancel).toHaveFocus();

    await userEvent.click(cancel);
    await flush();
    noDialog();
    expect(outside).toHaveFocus();
  });

  it("drops a start's reply that comes after the dialog was closed", async () => {
    let fail: (e: Error) => void = () => {};
    fake = await mountPage({ confirm_session_start: () => new Promise((_, reject) => (fail = reject)) });
    const error = vi.spyOn(console, "error");
    await prompt("start");
    fireEvent.click(within(dialog()).getByRole("button", { name: "Start" }));
    await flush();
    await prompt("cancel");
    fail(new Error("late"));
    await flush();
    noDialog();
    expect(screen.queryByText("late")).not.toBeInTheDocument();
    expect(error).not.toHaveBeenCalled();
  });
});

describe("session dialog waiting for the saved folder", () => {
  it.each([
    ["the back end's limit", { saveWaitMs: 5000, sessionsDir: "/data/sessions" }, 5000, "Saved to /data/sessions"],
    ["the page's own limit when the reply says nothing", null, SAVE_WAIT_MS, "Saved to folder unavailable"],
  ])("closes after %s and tells the card where sessions are kept", async (_name, reply, limit, notice) => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    fake = await mountPage({ cancel_session_prompt: () => null });
    await confirmStop(reply);
    await advance(limit - 1);
    expect(within(dialog()).getByRole("button", { name: "Saving…" })).toBeDisabled();
    expect(fake.callsOf("cancel_session_prompt")).toHaveLength(0);

    await advance(1);
    noDialog();
    expect(fake.callsOf("cancel_session_prompt")).toHaveLength(1);
    expect(screen.getByRole("status")).toHaveTextContent(notice);
  });

  it("does not close once the folder came in time", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    fake = await mountPage({ cancel_session_prompt: () => null });
    await confirmStop({ saveWaitMs: 5000, sessionsDir: "/data/sessions" });
    await advance(4000);
    await act(async () => {
      fake.emit("session_saved", { dir: "/data/sessions/1", turns: 0 });
    });
    await advance(10_000);
    expect(dialog()).toHaveAccessibleDescription("Saved to /data/sessions/1");
    expect(fake.callsOf("cancel_session_prompt")).toHaveLength(0);
  });

  it("forgets its wait when a new prompt replaces it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    fake = await mountPage({ cancel_session_prompt: () => null });
    await confirmStop({ saveWaitMs: 5000, sessionsDir: "/data/sessions" });
    await prompt("start");
    await advance(6000);
    expect(dialog()).toHaveAccessibleDescription("Start a session?");
    expect(fake.callsOf("cancel_session_prompt")).toHaveLength(0);
  });
});

describe("session prompts from the back end", () => {
  const start: SessionPrompt = { action: "start", seq: 1 };
  it.each<[string, SessionPrompt | null, unknown, SessionPrompt | null]>([
    ["a first start opens a dialog", null, { action: "start" }, { action: "start", seq: 1 }],
    ["a stop over an open start is a fresh dialog", start, { action: "stop" }, { action: "stop", seq: 2 }],
    ["a second start is a fresh dialog too", start, { action: "start" }, { action: "start", seq: 2 }],
    ["cancel closes it", start, { action: "cancel" }, null],
    ["cancel with nothing open changes nothing", null, { action: "cancel" }, null],
    ["an unknown action keeps the dialog", start, { action: "pause" }, start],
    ["a payload that is not a record keeps the dialog", start, "start", start],
  ])("%s", (_name, prev, payload, next) => {
    expect(nextPrompt(prev, payload)).toEqual(next);
  });
});
