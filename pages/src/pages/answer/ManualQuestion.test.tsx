import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useManualQuestion } from "./ManualQuestion";

afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

// A busy page can run the focus timer before it has drawn the form; the keyboard must not then stay
// with a card whose field never takes it.
describe("the typed question's focus", () => {
  it.each([
    ["takes the focus as it mounts", false, true],
    ["stays unfocused when the question was closed before it mounted", true, false],
  ])("a field drawn after its focus came due %s", async (_name, closedFirst, focused) => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useManualQuestion({ current: true }, () => {}));
    act(() => result.current.take({ active: true }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60);
    });
    if (closedFirst) act(() => result.current.take({ active: false }));

    const input = document.createElement("input");
    document.body.append(input);
    act(() => result.current.inputRef(input));
    expect(document.activeElement === input).toBe(focused);
  });
});
