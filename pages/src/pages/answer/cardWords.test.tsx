// What the card says while listening is stopped or not hearing, and while the settings wait to be
// written: words that must hold as long as the state they tell of, and no longer.
import { screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEY, translate, type Lang, type TKey } from "../../lib/i18n";
import { NOTICE_MS } from "./Banners";
import { advance, emitTo, flush, mountPage } from "./answerTestKit";

beforeEach(() => {
  localStorage.setItem(STORAGE_KEY, "en");
});

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

const listening = (speech: string, capture: string) => ({ listening: true, audioMode: "mix", speech, capture });
const idle = { listening: false, audioMode: "idle", speech: "idle", capture: "idle" };

describe("settings waiting to be written", () => {
  it.each<[Lang, string]>([
    ["en", "Settings not saved: the disk is full. They are kept and saved once there is room."],
    ["ru", "Настройки не сохранены: диск заполнен. Они сохранятся, как только появится место."],
  ])("in %s, the card says so until they are written, then that they are saved", async (lang, unsaved) => {
    vi.useFakeTimers();
    localStorage.setItem(STORAGE_KEY, lang);
    const fake = await mountPage();
    const saved = translate(lang, "settings.saved");
    const newChat = translate(lang, "notice.newChat");

    await emitTo(fake, "settings_unsaved", { reason: "full", error: "No space left on device" });
    expect(screen.getByText(unsaved)).toBeInTheDocument();
    // Neither time, a question nor another notice takes it away while they wait.
    await advance(NOTICE_MS * 3);
    await emitTo(fake, "question", { text: "What is a mutex?" });
    await emitTo(fake, "chat", {});
    expect(screen.getByText(newChat)).toBeInTheDocument();
    expect(screen.getByText(unsaved)).toBeInTheDocument();

    await emitTo(fake, "settings_saved", {});
    expect(screen.queryByText(unsaved)).toBeNull();
    expect(screen.getByText(saved)).toBeInTheDocument();
    await advance(NOTICE_MS);
    expect(screen.queryByText(saved)).toBeNull();
  });
});

describe("stopped listening", () => {
  it.each([
    ["capture", listening("live", "stopped"), "audio", "Audio capture is unavailable. Press ⌃⌥I to type the question, or ⌃⌥F for the fixture."],
    ["recognition", listening("stopped", "live"), "stt", "Speech recognition stopped. Press ⌃⌥I to type the question, or ⌃⌥F for the fixture."],
  ])("after %s had stopped leaves none of its English words on the card", async (_what, stopped, scope, error) => {
    localStorage.setItem(STORAGE_KEY, "ru");
    const fake = await mountPage({ get_status: () => stopped });
    await emitTo(fake, "answer", { phase: "error", scope, error });
    await emitTo(fake, "status", idle);
    expect(document.body.textContent).not.toContain(error.slice(0, 20));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("keeps an answer's own error", async () => {
    const fake = await mountPage({ get_status: () => listening("live", "live") });
    await emitTo(fake, "question", { text: "What is a mutex?" });
    await emitTo(fake, "answer", { phase: "start", id: 3 });
    await emitTo(fake, "answer", { phase: "error", id: 3, error: "The model relay refused the request." });
    await emitTo(fake, "status", idle);
    expect(screen.getByRole("alert")).toHaveTextContent("The model relay refused the request.");
  });
});

describe("the question block while nothing is heard", () => {
  it.each<[string, object, Lang, TKey]>([
    ["recognition stopped", listening("stopped", "live"), "ru", "question.notHearing"],
    ["capture stopped", listening("live", "stopped"), "ru", "question.notHearing"],
    ["recognition stopped", listening("stopped", "live"), "en", "question.notHearing"],
    ["both live", listening("live", "live"), "ru", "question.listening"],
    ["not listening", idle, "en", "question.hint"],
  ])("with %s says so (%s)", async (_what, status, lang, key) => {
    localStorage.setItem(STORAGE_KEY, lang);
    await mountPage({ get_status: () => status });
    await flush();
    expect(document.querySelector(".question .placeholder")).toHaveTextContent(translate(lang, key));
  });
});
