import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEY } from "../../lib/i18n";
import { installFakeBridge, type FakeBridge, type Handler } from "../../test/fakeBridge";
import { DiagPage } from "./DiagPage";
import { longSize, shortSize } from "./diagTypes";

const STATUS = { enabled: true, events: 12, dropped: 0, bytes: 1536, keys: false, paused: false, path: "/d/diag.jsonl" };

function defaults(): Record<string, Handler> {
  return {
    diag_status: () => STATUS,
    diag_tail: () => ({ path: "/d/diag.jsonl", lines: ["first", "second", "third"], bytes: 1536 }),
    diag_prefs: (args) => ({ ...STATUS, ...(args.patch as object) }),
    diag_close: () => null,
    diag_upload: () => ({ id: "r-9" }),
    diag_export: () => ({ path: "/d/reports/lumenfold-1.zip", bytes: 900, dir: "/d/reports/lumenfold-1", files: [] }),
    diag_reveal: () => null,
    diag_probe: () => ({ ok: true, app: "Editor", role: "", reason: "" }),
  };
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

let fake: FakeBridge;

async function mount(handlers: Record<string, Handler> = {}) {
  fake = installFakeBridge({ ...defaults(), ...handlers });
  const view = render(<DiagPage />);
  await flush();
  return view;
}


beforeEach(() => {
  localStorage.setItem(STORAGE_KEY, "en");
});

afterEach(() => {
  vi.useRealTimers();
  fake?.uninstall();
});

describe("sizes", () => {
  it.each([
    [0, "0 B", "0 B"],
    [1023, "1023 B", "1023 B"],
    [1536, "2 kB", "1.5 kB"],
    [5 * 1024 * 1024 + 512 * 1024, "5632 kB", "5.5 MB"],
  ])("%i bytes read %s in the header and %s in the form", (bytes, short, long) => {
    expect(shortSize(bytes)).toBe(short);
    expect(longSize(bytes)).toBe(long);
  });
});

describe("DiagPage", () => {
  it("shows the counts, the statistics and the log newest first", async () => {
    await mount();
    expect(screen.getByRole("heading")).toHaveTextContent("LUMENFOLD · Diagnostics");
    expect(screen.getByText("12 events · 2 kB")).toBeInTheDocument();
    expect(screen.getByText(/Recording: on · 12 events · 1.5 kB/)).toBeInTheDocument();
    const log = screen.getByRole("region", { name: "diag.jsonl" });
    expect(within(log).getByText("/d/diag.jsonl")).toBeInTheDocument();
    expect(log.querySelector("pre")?.textContent).toBe("third\nsecond\nfirst");
    expect(fake.callsOf("diag_tail")[0].args).toEqual({ limit: 200 });
  });

  it("adds the dropped count only when there is one", async () => {
    await mount({ diag_status: () => ({ ...STATUS, dropped: 5 }) });
    expect(screen.getByText("12 events · 2 kB · 5 dropped")).toBeInTheDocument();
  });

  it.each([
    ["ru", 4, 0, "4 события · 2 kB", "Запись: включена · 4 события · 1.5 kB"],
    ["ru", 51, 1, "51 событие · 2 kB · 1 событие потеряно", "Запись: включена · 51 событие · 1.5 kB · 1 событие потеряно"],
    ["ru", 4096, 11, "4 096 событий · 2 kB · 11 событий потеряно", "4 096 событий · 1.5 kB · 11 событий потеряно"],
    ["en", 1, 1, "1 event · 2 kB · 1 dropped", "Recording: on · 1 event · 1.5 kB · 1 dropped"],
    ["fr", 0, 2, "0 événement · 2 kB · 2 événements perdus", "Enregistrement: activé · 0 événement · 1.5 kB · 2 événements perdus"],
  ])("writes the counts in %s in their plural forms (%i events, %i dropped)", async (lang, events, dropped, header, stats) => {
    localStorage.setItem(STORAGE_KEY, lang);
    await mount({ diag_status: () => ({ ...STATUS, events, dropped }) });
    expect(screen.getByRole("banner")).toHaveTextContent(header);
    expect(document.querySelector(".diag-stats")).toHaveTextContent(stats);
  });

  it("polls every second and keeps the last state when a poll fails", async () => {
    vi.useFakeTimers();
    let n = 0;
    await mount({
      diag_status: () => {
        n += 1;
        if (n === 2) throw new Error("busy");
        return { ...STATUS, events: n };
      },
    });
    expect(screen.getByText(/^1 event ·/)).toBeInTheDocument();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    await flush();
    expect(screen.getByText(/^1 event ·/)).toBeInTheDocument();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    await flush();
    expect(screen.getByText(/^3 events/)).toBeInTheDocument();
  });

  it("starts the next poll only once the last one came back", async () => {
    vi.useFakeTimers();
    const gate: { open?: (v: unknown) => void } = {};
    let n = 0;
    await mount({
      diag_tail: () => {
        n += 1;
        return n === 2 ? new Promise((r) => (gate.open = r)) : { path: "/d/diag.jsonl", lines: [], bytes: 0 };
      },
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(fake.callsOf("diag_status")).toHaveLength(2);
    // The slow round took more than the period: the next one starts as soon as it ends.
    gate.open?.({ path: "/d/diag.jsonl", lines: [], bytes: 0 });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(fake.callsOf("diag_status")).toHaveLength(3);
  });

  it("shows no form before the first status", async () => {
    await mount({ diag_status: () => Promise.reject(new Error("not yet")) });
    expect(screen.queryByRole("button", { name: "Send report" })).toBeNull();
    expect(screen.getByText("diag.jsonl")).toBeInTheDocument();
  });

  it.each([
    ["en", "12 events · 2 kB", "Recording: on · 12 events · 1.5 kB"],
    ["ru", "12 событий · 2 kB", "Запись: включена · 12 событий · 1.5 kB"],
    ["de", "12 Ereignisse · 2 kB", "Aufzeichnung: an · 12 Ereignisse · 1.5 kB"],
  ])("says what it records while diagnostics are on (%s)", async (lang, header, stats) => {
    localStorage.setItem(STORAGE_KEY, lang);
    await mount();
    expect(screen.getByRole("banner")).toHaveTextContent(header);
    expect(document.querySelector(".diag-stats")).toHaveTextContent(stats);
    expect(document.querySelector(".diag-off")).toBeNull();
  });

  it.each([
    ["en", "Recording: off", "Send report", "Reports cannot be sent while diagnostics are off"],
    ["ru", "Запись: выключена", "Отправить отчёт", "Отчёты нельзя отправить, пока диагностика выключена"],
  ])("says recording is off and refuses to send before a note is written (%s)", async (lang, off, send, refusal) => {
    localStorage.setItem(STORAGE_KEY, lang);
    const OFF = { enabled: false, events: 0, dropped: 0, bytes: 0, keys: false, paused: false, path: null };
    await mount({ diag_status: () => OFF, diag_tail: () => ({ path: null, lines: [], bytes: 0 }) });
    const header = screen.getByRole("banner");
    expect(header).toHaveTextContent(off);
    expect(header).not.toHaveTextContent(/events|событий/);
    expect(document.querySelector(".diag-stats")?.textContent).toBe(off);
    // The refusal and the switch stand in the form before anything is typed.
    const button = screen.getByRole("button", { name: send });
    expect(button).toBeDisabled();
    expect(button).toHaveAccessibleDescription(expect.stringContaining(refusal));
    expect(button).toHaveAccessibleDescription(expect.stringContaining("LUMENFOLD_DIAG=1"));
    await userEvent.click(screen.getAllByRole("button", { name: /^(Audio|Звук)$/ })[0]);
    await userEvent.click(button);
    await flush();
    expect(fake.callsOf("diag_upload")).toHaveLength(0);
    expect(fake.callsOf("diag_export")).toHaveLength(0);
  });

  it("refuses to send without a note or a tag", async () => {
    await mount();
    await userEvent.click(screen.getByRole("button", { name: "Send report" }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("Add a note or pick an area.");
    expect(fake.callsOf("diag_upload")).toHaveLength(0);
  });

  it("sends with one tag and no note, and shows the id", async () => {
    await mount();
    await userEvent.click(screen.getByRole("button", { name: "Audio" }));
    await userEvent.click(screen.getByRole("button", { name: "5" }));
    await userEvent.click(screen.getByRole("button", { name: "Send report" }));
    await flush();
    expect(fake.callsOf("diag_upload")[0].args).toEqual({
      report: { note: "", rating: 5, tags: ["audio"], screenshot: true, lang: "en" },
    });
    expect(screen.getByText("Sent — id r-9")).toBeInTheDocument();
  });

  it("keeps tags in the order chosen and removes one on a second click", async () => {
    await mount();
    for (const name of ["Slow", "Wisp", "Crash", "Wisp"]) await userEvent.click(screen.getByRole("button", { name }));
    await userEvent.type(screen.getByPlaceholderText("What did you do, and what happened?"), "froze");
    await userEvent.click(screen.getByRole("checkbox", { name: "Attach a screenshot" }));
    await userEvent.click(screen.getByRole("button", { name: "Send report" }));
    await flush();
    expect(fake.callsOf("diag_upload")[0].args.report).toMatchObject({ note: "froze", tags: ["slow", "crash"], screenshot: false, rating: 3 });
  });

  it("saves locally when the upload fails, says so, and opens the folder", async () => {
    await mount({
      diag_upload: () => {
        throw new Error("server 500: disk full");
      },
    });
    await userEvent.type(screen.getByRole("textbox"), "it broke");
    await userEvent.click(screen.getByRole("button", { name: "Send report" }));
    await flush();
    expect(fake.callsOf("diag_export")[0].args).toEqual(fake.callsOf("diag_upload")[0].args);
    expect(screen.getByRole("alert")).toHaveTextContent("Upload failed (server 500: disk full). Saved locally instead.");
    expect(screen.getByText("Saved: /d/reports/lumenfold-1.zip")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Open folder" }));
    await flush();
    expect(fake.callsOf("diag_reveal")[0].args).toEqual({ path: "/d/reports/lumenfold-1.zip" });
  });

  it("shows the export's failure when saving fails", async () => {
    await mount({
      diag_export: () => {
        throw new Error("write zip: No space left on device");
      },
    });
    await userEvent.click(screen.getByRole("button", { name: "Save file" }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("write zip: No space left on device");
    expect(screen.getByRole("button", { name: "Save file" })).toBeEnabled();
  });

  it("says the report was saved without its screenshot, and why", async () => {
    await mount({
      diag_export: () => ({
        path: "/d/reports/lumenfold-1.zip",
        bytes: 900,
        dir: "/d/reports/lumenfold-1",
        files: [],
        screenshotError: "screenshot failed: cannot open the display :9",
      }),
    });
    await userEvent.click(screen.getByRole("button", { name: "Save file" }));
    await flush();
    expect(
      screen.getByText("Saved without the screenshot (screenshot failed: cannot open the display :9): /d/reports/lumenfold-1.zip"),
    ).toBeInTheDocument();
    expect(screen.queryByText("Saved: /d/reports/lumenfold-1.zip")).not.toBeInTheDocument();
  });

  it("disables both buttons while a send runs", async () => {
    let release: (v: unknown) => void = () => {};
    await mount({ diag_upload: () => new Promise((r) => (release = r)) });
    await userEvent.click(screen.getByRole("button", { name: "Other" }));
    await userEvent.click(screen.getByRole("button", { name: "Send report" }));
    await flush();
    expect(screen.getByRole("button", { name: "Sending…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Save file" })).toBeDisabled();
    release({});
    await flush();
    expect(screen.getByText("Sent — id ok")).toBeInTheDocument();
  });

  it("sends the preference switches and shows the returned status", async () => {
    await mount();
    await userEvent.click(screen.getByRole("checkbox", { name: "paused" }));
    await flush();
    expect(fake.callsOf("diag_prefs")[0].args).toEqual({ patch: { paused: true } });
    expect(screen.getByText(/Recording: paused/)).toBeInTheDocument();
    await userEvent.click(screen.getByRole("checkbox", { name: "Record characters (editors only)" }));
    await flush();
    expect(fake.callsOf("diag_prefs")[1].args).toEqual({ patch: { keys: true } });
  });

  it("probes the caret and shows the application, a dash for the role and ok", async () => {
    await mount();
    await userEvent.click(screen.getByRole("button", { name: "Probe caret (3 s)" }));
    await flush();
    expect(fake.callsOf("diag_probe")[0].args).toEqual({ delayMs: 3000 });
    expect(screen.getByText("Caret: Editor / — / found")).toBeInTheDocument();
  });

  it("closes through the back end from every close button", async () => {
    await mount();
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    await flush();
    expect(fake.callsOf("diag_close")).toHaveLength(1);
  });

  it("speaks the stored language, Russian by default", async () => {
    localStorage.clear();
    await mount();
    expect(screen.getByRole("button", { name: "Отправить отчёт" })).toBeInTheDocument();
  });
});
