// The answer page under a fake shell for the dialog and tour tests: the mount-time replies of an idle
// app, and helpers that let replies, events and timers run.
import { act, render } from "@testing-library/react";
import { expect, vi } from "vitest";
import { installFakeBridge, type FakeBridge, type Handler } from "../../test/fakeBridge";
import { AnswerPage } from "./AnswerPage";

export function idleApp(): Record<string, Handler> {
  return {
    get_status: () => ({ listening: false, audioMode: "idle" }),
    diag_status: () => ({ enabled: false, events: 0 }),
    get_health: () => ({ workers: [], audioMode: "idle" }),
    get_permissions: () => ({ mic: true, screen: true, accessibility: true, helper: true }),
    onboarding_pending: () => false,
    get_settings: () => ({ scale: 1, opacity: 1, accent: "#7fd1b9", wispAuto: true, thinkMode: false }),
    set_settings: (args) => args.patch,
    set_answer_interactive: () => null,
  };
}

/** Lets the fake shell's replies and the page's reactions run to the end. */
export async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await flush();
}

export async function mountPage(handlers: Record<string, Handler> = {}): Promise<FakeBridge> {
  const fake = installFakeBridge({ ...idleApp(), ...handlers });
  render(<AnswerPage />);
  await flush();
  return fake;
}

export async function emitTo(fake: FakeBridge, event: string, payload: unknown) {
  await act(async () => {
    expect(fake.emit(event, payload), `page listens to ${event}`).toBe(true);
  });
  await flush();
}
