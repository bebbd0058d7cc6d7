import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLang, STORAGE_KEY } from "../../lib/i18n";
import { installFakeBridge, type FakeBridge, type Handler } from "../../test/fakeBridge";
import { AnswerPage } from "./AnswerPage";

const GRANTED = { mic: true, screen: true, accessibility: true, helper: true };
const LEGENDS = { active: "legend-1", body: "# Me", names: ["legend-1", "senior-go"] };
const PROFILE = "/home/me/.local/share/Lumenfold/context.md";

function defaults(): Record<string, Handler> {
  return {
    get_status: () => ({ listening: false, audioMode: "idle" }),
    diag_status: () => ({ enabled: false }),
    get_health: () => ({ workers: [], audioMode: "idle" }),
    get_permissions: () => GRANTED,
    onboarding_pending: () => false,
    get_settings: () => ({ scale: 1, opacity: 1, accent: "#7fd1b9", wispAuto: true, thinkMode: false }),
    get_legends: () => LEGENDS,
  };
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

let fake: FakeBridge;

async function openPanel(handlers: Record<string, Handler> = {}) {
  fake = installFakeBridge({ ...defaults(), ...handlers });
  const view = render(<AnswerPage />);
  await flush();
  await act(async () => {
    expect(fake.emit("settings_toggle", {})).toBe(true);
  });
  return { view, panel: screen.getByRole("region", { name: "Settings" }) };
}

/** The legend list: the panel's second list, after the language. */
function legendList(panel: HTMLElement): HTMLElement {
  const lists = within(panel).getAllByRole("combobox");
  return lists[lists.length - 1];
}

/** The legend the closed list shows. */
function shownLegend(panel: HTMLElement): string {
  return legendList(panel).querySelector(".picker-value")?.textContent ?? "";
}

/** The names the list offers: opened, read, closed again. */
function legendNames(panel: HTMLElement): string[] {
  fireEvent.click(legendList(panel));
  const names = within(screen.getByRole("listbox")).getAllByRole("option").map((o) => o.textContent ?? "");
  fireEvent.click(legendList(panel));
  return names;
}

function chooseLegend(panel: HTMLElement, name: string) {
  fireEvent.click(legendList(panel));
  fireEvent.click(within(screen.getByRole("listbox")).getByRole("option", { name }));
}

function deferred<T>() {
  let resolve: (v: T) => void = () => {};
  let reject: (e: unknown) => void = () => {};
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  localStorage.setItem(STORAGE_KEY, "en");
});

afterEach(() => {
  vi.useRealTimers();
  fake?.uninstall();
});

describe("legend row", () => {
  it("lists the legends with the active one chosen, or one empty entry when there are none", async () => {
    const { panel, view } = await openPanel();
    expect(legendNames(panel)).toEqual(["legend-1", "senior-go"]);
    expect(shownLegend(panel)).toBe("legend-1");
    expect(within(panel).getByRole("button", { name: "Choose file/folder" })).toBeEnabled();
    view.unmount();
    fake.uninstall();

    const empty = await openPanel({ get_legends: () => ({ active: "", body: "", names: [] }) });
    expect(legendNames(empty.panel)).toEqual(["none"]);
    expect(shownLegend(empty.panel)).toBe("none");
  });

  const OWN = `The answers read your profile, ${PROFILE}. The notes below feed the wisp.`;
  it.each([
    [
      "the sample a first start wrote",
      "sample",
      `The answers read no profile yet: ${PROFILE} still holds the sample profile, which they leave out. Replace it with your own résumé and experience; the notes below feed the wisp.`,
    ],
    ["no file, or a blank one", "nothing", `The answers read no profile: write your résumé and experience into ${PROFILE}. The notes below feed the wisp.`],
    [
      "a file that cannot be read",
      "unreadable",
      `The answers read no profile: ${PROFILE} cannot be read. Make it a text file you can read and write your résumé and experience into it; the notes below feed the wisp.`,
    ],
  ])("says the answers read no profile while the file holds %s, and reads it again when the panel opens", async (_name, holds, said) => {
    let now = holds;
    const { panel } = await openPanel({ get_legends: () => ({ ...LEGENDS, profile: { path: PROFILE, holds: now } }) });
    const line = () => screen.getByText(new RegExp(`^The answers read .*${PROFILE.replaceAll(".", "\\.")}`));
    expect(panel).toHaveTextContent(said);
    expect(panel).not.toHaveTextContent("The answers read your profile");
    expect(line()).toHaveClass("profile-warn");

    // The user writes their own profile, then opens the settings again.
    now = "own";
    await act(async () => {
      fake.emit("settings_toggle", {});
    });
    await act(async () => {
      fake.emit("settings_toggle", {});
    });
    await flush();
    const reopened = screen.getByRole("region", { name: "Settings" });
    expect(reopened).toHaveTextContent(OWN);
    expect(reopened).not.toHaveTextContent("no profile");
    expect(line()).not.toHaveClass("profile-warn");

    act(() => setLang("ru"));
    expect(reopened).toHaveTextContent(`Ответы опираются на ваш профиль: ${PROFILE}.`);
  });

  it("keeps the initial empty list when get_legends fails", async () => {
    const { panel } = await openPanel({
      get_legends: () => {
        throw new Error("no legends");
      },
    });
    expect(legendNames(panel)).toEqual(["none"]);
  });

  it("sets the chosen legend, takes the reply, and follows the legend event at once", async () => {
    const { panel } = await openPanel({
      set_legend: (args) => ({ active: args.name, body: "", names: ["legend-1", "senior-go"] }),
    });
    chooseLegend(panel, "senior-go");
    await flush();
    expect(fake.callsOf("set_legend").map((c) => c.args)).toEqual([{ name: "senior-go" }]);
    expect(shownLegend(panel)).toBe("senior-go");

    await act(async () => {
      fake.emit("legend", { active: "new-one", body: "", names: ["legend-1", "new-one", "senior-go"] });
    });
    expect(legendNames(panel)).toEqual(["legend-1", "new-one", "senior-go"]);
    expect(shownLegend(panel)).toBe("new-one");
  });

  it("shows a failed set_legend as the page notice for four seconds", async () => {
    vi.useFakeTimers();
    const { panel } = await openPanel({
      set_legend: () => {
        throw new Error("legend: Permission denied");
      },
    });
    chooseLegend(panel, "senior-go");
    await flush();
    expect(screen.getByRole("status")).toHaveTextContent("legend: Permission denied");
    expect(shownLegend(panel)).toBe("legend-1");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4000);
    });
    expect(screen.queryByText("legend: Permission denied")).toBeNull();
  });

  it("does nothing more after a cancelled pick, and shows no error", async () => {
    const { panel } = await openPanel({ pick_legend_source: () => ({ path: null }) });
    fireEvent.click(within(panel).getByRole("button", { name: "Choose file/folder" }));
    await flush();
    expect(fake.callsOf("pick_legend_source")).toHaveLength(1);
    expect(fake.callsOf("import_legend_folder")).toHaveLength(0);
    expect(fake.callsOf("import_legend_file")).toHaveLength(0);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(shownLegend(panel)).toBe("legend-1");
  });

  it("imports a folder, reads Importing… and ignores presses meanwhile, then takes the new legends", async () => {
    const running = deferred<unknown>();
    const { panel } = await openPanel({
      pick_legend_source: () => ({ kind: "dir", path: "/home/me/project" }),
      import_legend_folder: () => running.promise,
    });
    fireEvent.click(within(panel).getByRole("button", { name: "Choose file/folder" }));
    await flush();
    expect(fake.callsOf("import_legend_folder").map((c) => c.args)).toEqual([{ path: "/home/me/project" }]);
    const busy = within(panel).getByRole("button", { name: "Importing…" });
    expect(busy).toBeDisabled();
    fireEvent.click(busy);
    await flush();
    expect(fake.callsOf("pick_legend_source")).toHaveLength(1);

    await act(async () => {
      running.resolve({ active: "legend-1", body: "# Me\n- Go", names: ["legend-1", "senior-go"] });
    });
    await flush();
    expect(within(panel).getByRole("button", { name: "Choose file/folder" })).toBeEnabled();
  });

  it("shows import and picker failures under the row, and clears them on the next pick", async () => {
    let pickFails = true;
    const { panel } = await openPanel({
      pick_legend_source: () => {
        if (pickFails) throw new Error("panel: task ended");
        return { kind: "file", path: "/home/me/cv.md" };
      },
      import_legend_file: () => {
        throw new Error("That file is binary, not text.");
      },
    });
    const pick = () => fireEvent.click(within(panel).getByRole("button", { name: "Choose file/folder" }));
    pick();
    await flush();
    expect(within(panel).getByRole("alert")).toHaveTextContent("panel: task ended");

    pickFails = false;
    pick();
    await flush();
    expect(fake.callsOf("import_legend_file").map((c) => c.args)).toEqual([{ path: "/home/me/cv.md" }]);
    expect(within(panel).getByRole("alert")).toHaveTextContent("That file is binary, not text.");
    expect(screen.queryByText("panel: task ended")).toBeNull();
    expect(shownLegend(panel)).toBe("legend-1");
  });

  it.each([
    [
      "a file",
      { kind: "file", path: "/home/me/resume.md" },
      { folder: false, legend: "legend-1", ok: true, source: "resume.md", chars: 48, files: 1, profile: PROFILE },
      `Added 48 characters from resume.md to “legend-1”. These notes feed the wisp; the answers read your profile, ${PROFILE}.`,
    ],
    [
      "a folder",
      { kind: "dir", path: "/home/me/project" },
      { folder: true, legend: "legend-1", ok: true, source: "project", chars: 1200, files: 7, profile: PROFILE },
      `Added 1,200 characters from 7 files in project to “legend-1”. These notes feed the wisp; the answers read your profile, ${PROFILE}.`,
    ],
    [
      "a file, while the profile gives the answers nothing",
      { kind: "file", path: "/home/me/resume.md" },
      { folder: false, legend: "legend-1", ok: true, source: "resume.md", chars: 48, files: 1, profile: PROFILE, profileHolds: "sample" },
      `Added 48 characters from resume.md to “legend-1”. These notes feed the wisp; the answers read no profile until you write yours into ${PROFILE}.`,
    ],
    [
      "nothing kept",
      { kind: "file", path: "/home/me/resume.md" },
      { folder: false, legend: "legend-1", ok: false, source: "resume.md", error: "The model returned nothing." },
      "Nothing was added to “legend-1”: The model returned nothing.",
    ],
  ])("says on the card how an import of %s ended, with the settings closed meanwhile", async (_, source, told, text) => {
    const { panel } = await openPanel({ pick_legend_source: () => source });
    const running = deferred<unknown>();
    const cmd = source.kind === "dir" ? "import_legend_folder" : "import_legend_file";
    fake.on(cmd, () => running.promise);
    fireEvent.click(within(panel).getByRole("button", { name: "Choose file/folder" }));
    await flush();
    // The user closes the settings while the import runs.
    await act(async () => {
      fake.emit("settings_toggle", {});
    });
    expect(screen.queryByRole("region", { name: "Settings" })).toBeNull();
    await act(async () => {
      // The back end tells the card before it replies.
      expect(fake.emit("legend_import", told)).toBe(true);
      if (told.ok) running.resolve(LEGENDS);
      else running.reject(new Error("error" in told ? told.error : ""));
    });
    await flush();
    expect(screen.getByRole("status")).toHaveTextContent(text);
  });

  it.each([
    [
      "succeeds",
      { folder: true, legend: "legend-1", ok: true, source: "notes", chars: 21, files: 3, profile: PROFILE },
      null,
      "status",
      `Added 21 characters from 3 files in notes to “legend-1”. These notes feed the wisp; the answers read your profile, ${PROFILE}.`,
    ],
    [
      "fails, its reply failing after the word on it",
      { folder: true, legend: "legend-1", ok: false, source: "notes", error: "No readable text files in that folder." },
      "No readable text files in that folder.",
      "alert",
      "Nothing was added to “legend-1”: No readable text files in that folder.",
    ],
  ])("says once, in the open panel's legend row, how an import that %s ended", async (_, told, rejection, role, text) => {
    const running = deferred<unknown>();
    const { panel } = await openPanel({ pick_legend_source: () => ({ kind: "dir", path: "/home/me/notes" }), import_legend_folder: () => running.promise });
    fireEvent.click(within(panel).getByRole("button", { name: "Choose file/folder" }));
    await flush();
    await act(async () => {
      expect(fake.emit("legend_import", told)).toBe(true);
      if (rejection === null) running.resolve(LEGENDS);
      else running.reject(new Error(rejection));
    });
    await flush();
    const said = within(panel).getByRole(role as "status" | "alert");
    expect(said).toHaveTextContent(text);
    // Not a second time as the card's notice, nor as the reply's own error line.
    expect(screen.getAllByText((_, el) => el?.textContent === text && el.children.length === 0)).toHaveLength(1);
    expect(screen.queryByText(/^No readable text files in that folder\.$/)).toBeNull();
  });

  it.each([
    ["ru", 1, 1, "В «legend-1» добавлено из 1 файла в notes: 1 символ."],
    ["ru", 24, 5, "В «legend-1» добавлено из 5 файлов в notes: 24 символа."],
    ["ru", 1200, 21, "В «legend-1» добавлено из 21 файла в notes: 1 200 символов."],
    ["de", 1, 1, "1 Zeichen aus 1 Datei in notes zu „legend-1“ hinzugefügt."],
    ["es", 1, 2, "Se añadió 1 carácter de 2 archivos en notes a «legend-1»."],
  ])("writes the import's counts in %s in their plural forms (%i characters, %i files)", async (lang, chars, files, text) => {
    const { panel } = await openPanel({ pick_legend_source: () => ({ kind: "dir", path: "/n" }), import_legend_folder: () => LEGENDS });
    act(() => setLang(lang));
    fireEvent.click(panel.querySelector<HTMLButtonElement>(".legend-row > button")!);
    await flush();
    await act(async () => {
      fake.emit("legend_import", { folder: true, legend: "legend-1", ok: true, source: "notes", chars, files });
    });
    await flush();
    expect(within(panel).getByRole("status")).toHaveTextContent(text);
  });

  it("drops an import result that arrives after the page is gone", async () => {
    const running = deferred<unknown>();
    const error = vi.spyOn(console, "error");
    const { panel, view } = await openPanel({
      pick_legend_source: () => ({ kind: "dir", path: "/p" }),
      import_legend_folder: () => running.promise,
    });
    fireEvent.click(within(panel).getByRole("button", { name: "Choose file/folder" }));
    await flush();
    view.unmount();
    running.resolve(LEGENDS);
    await flush();
    expect(error).not.toHaveBeenCalled();
  });
});
