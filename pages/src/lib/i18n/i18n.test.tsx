import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { en, type CountKey, type Forms, type TKey } from "./en";
import {
  adaptShortcuts,
  countText,
  fill,
  LANGS,
  readStoredLang,
  setLang,
  STORAGE_KEY,
  TABLE,
  translate,
  useI18n,
  type Lang,
} from "./index";

const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const WIN_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";

const placeholders = (s: string) => (s.match(/\{[a-z]+\}/g) ?? []).sort();
const shortcuts = (s: string) => (s.match(/[⌃⌥⌘]+[A-Z=-]?/g) ?? []).sort();

afterEach(() => {
  vi.unstubAllGlobals();
  document.documentElement.lang = "en";
});

describe("translation table", () => {
  // Every text of a language: a plain text as itself, a count's text as each of its forms.
  const textsOf = (value: string | Forms | undefined): string[] =>
    value === undefined ? [""] : typeof value === "string" ? [value] : Object.values(value);
  const entry = (lang: Lang, key: string) => (TABLE[lang] as Record<string, string | Forms | undefined>)[key];

  it("has the 170 English keys in every language, none of them blank", () => {
    const keys = Object.keys(en).sort();
    expect(keys).toHaveLength(170);
    for (const lang of LANGS) {
      expect(Object.keys(TABLE[lang]).sort(), lang).toEqual(keys);
      for (const key of keys) for (const text of textsOf(entry(lang, key))) expect(text.trim(), `${lang} ${key}`).toBeTruthy();
    }
  });

  it("keeps every placeholder and shortcut of the English text", () => {
    for (const lang of LANGS) {
      for (const [key, value] of Object.entries(en)) {
        const english = typeof value === "string" ? value : value.other;
        for (const local of textsOf(entry(lang, key))) {
          expect(placeholders(local), `${lang} ${key}`).toEqual(placeholders(english));
          expect(shortcuts(local), `${lang} ${key}`).toEqual(shortcuts(english));
        }
      }
    }
  });

  it("gives every count text each plural form its language's rules name", () => {
    const countKeys = Object.keys(en).filter((key) => typeof en[key as keyof typeof en] !== "string");
    expect(countKeys.length).toBeGreaterThan(0);
    for (const lang of LANGS) {
      const forms = new Intl.PluralRules(lang).resolvedOptions().pluralCategories;
      for (const key of countKeys) {
        const local = entry(lang, key);
        expect(typeof local, `${lang} ${key}`).toBe("object");
        expect(Object.keys(local as Forms).sort(), `${lang} ${key}`).toEqual([...forms].sort());
      }
    }
  });

  it("keeps the trailing spaces the permission banner joins its parts with", () => {
    for (const lang of LANGS) {
      for (const key of ["perm.missing", "perm.mic", "perm.screen"] as const) {
        expect(TABLE[lang][key], `${lang} ${key}`).toMatch(/\S $/);
      }
    }
  });

  it("labels the wisp tag Wisp in every language and uses each language's feature word", () => {
    const word: Record<Lang, RegExp> = {
      ru: /огон/i,
      en: /wisp/i,
      tr: /[ıI]şıltı/,
      de: /schimmer/i,
      fr: /reflet/i,
      es: /rastro/i,
      pt: /rastro/i,
    };
    for (const lang of LANGS) {
      expect(TABLE[lang]["diag.tag.wisp"]).toBe("Wisp");
      expect(TABLE[lang]["foot.wisp"]).toMatch(word[lang]);
      expect(TABLE[lang]["tour.wisp.title"]).toMatch(word[lang]);
    }
    expect(TABLE.de["settings.wispAuto"]).toMatch(/^Schimmermodus/);
    expect(TABLE.de["tour.wisp.title"]).toMatch(/^Schimmercode/);
    expect(TABLE.tr["tour.wisp.title"]).toMatch(/^Işıltı/);
  });

  it("never promises that nothing is uploaded while the page has a send button", () => {
    for (const lang of LANGS) {
      const hint = TABLE[lang]["diag.hint"] ?? "";
      expect(hint, lang).toContain(TABLE[lang]["diag.submit"]);
    }
    expect(en["diag.hint"]).not.toMatch(/nothing is uploaded/i);
  });
});

describe("t", () => {
  it("falls back to English, then to the key", () => {
    const table = TABLE as Record<Lang, Record<string, string | undefined>>;
    const saved = table.de["answer.label"];
    delete table.de["answer.label"];
    try {
      expect(translate("de", "answer.label", MAC_UA)).toBe("Answer");
      expect(translate("de", "question.label", MAC_UA)).toBe("Frage");
      expect(translate("ru", "no.such.key" as TKey, MAC_UA)).toBe("no.such.key");
    } finally {
      table.de["answer.label"] = saved;
    }
  });

  it.each([
    ["⌃⌥G", WIN_UA, "Ctrl+Alt+G"],
    ["Press ⌃⌥E to retry.", WIN_UA, "Press Ctrl+Alt+E to retry."],
    ["⌘", WIN_UA, "Ctrl"],
    ["⌃ then ⌥", WIN_UA, "Ctrl then Alt"],
    ["⌃⌥G", "something win32", "Ctrl+Alt+G"],
    ["⌃⌥G", MAC_UA, "⌃⌥G"],
    ["⌃⌥G ⌘", LINUX_UA, "Ctrl+Alt+G Ctrl"],
    ["⌃⌥← or ⌃⌥→", LINUX_UA, "Ctrl+Alt+← or Ctrl+Alt+→"],
    ["Press ⌃⌥I … or ⌃⌥F", LINUX_UA, "Press Ctrl+Alt+I … or Ctrl+Alt+F"],
    ["⌃⌥G", "Mozilla/5.0 (X11; Ubuntu; Linux x86_64)", "Ctrl+Alt+G"],
    ["⌃⌥G", "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "⌃⌥G"],
  ])("adapts %j for %s", (text, ua, expected) => {
    expect(adaptShortcuts(text, ua)).toBe(expected);
  });

  it("adapts translated texts on a Windows user agent", () => {
    expect(translate("en", "settings.thinkMode", WIN_UA)).toBe("Think mode (Ctrl+Alt+T)");
    expect(translate("en", "settings.thinkMode", MAC_UA)).toBe("Think mode (⌃⌥T)");
  });

  it.each<[Lang, CountKey, number, string]>([
    ["ru", "diag.events", 1, "1 событие"],
    ["ru", "diag.events", 4, "4 события"],
    ["ru", "diag.events", 11, "11 событий"],
    ["ru", "diag.events", 12, "12 событий"],
    ["ru", "diag.events", 21, "21 событие"],
    ["ru", "diag.events", 51, "51 событие"],
    ["ru", "diag.events", 1.5, "1,5 события"],
    ["ru", "diag.events", 4096, "4\u00a0096 событий"],
    ["ru", "legend.files", 3, "3 файлов"],
    ["ru", "legend.files", 21, "21 файла"],
    ["en", "diag.events", 1, "1 event"],
    ["en", "diag.events", 0, "0 events"],
    ["en", "diag.events", 4096, "4,096 events"],
    ["de", "legend.files", 1, "1 Datei"],
    ["de", "legend.files", 2, "2 Dateien"],
    ["fr", "diag.events", 0, "0 événement"],
    ["fr", "diag.events", 2, "2 événements"],
    ["fr", "diag.events", 1_000_000, "1\u202f000\u202f000 d’événements"],
    ["tr", "diag.events", 3, "3 olay"],
  ])("writes %s %s for %d as %j", (lang, key, n, expected) => {
    expect(countText(lang, key, n, MAC_UA)).toBe(expected);
  });

  it("writes a count in English when its language lacks the text", () => {
    const table = TABLE as Record<Lang, Record<string, unknown>>;
    const saved = table.de["diag.events"];
    delete table.de["diag.events"];
    try {
      expect(countText("de", "diag.events", 2, MAC_UA)).toBe("2 events");
    } finally {
      table.de["diag.events"] = saved;
    }
  });

  it.each([
    ["Step {n} of {total}", { n: 2, total: 5 }, "Step 2 of 5"],
    ["{n} and {n}", { n: 1 }, "1 and {n}"],
    ["Saved: {path}", { path: "/tmp/$&$1" }, "Saved: /tmp/$&$1"],
    ["no placeholder", { n: 3 }, "no placeholder"],
  ])("fills %j", (text, values, expected) => {
    expect(fill(text, values)).toBe(expected);
  });
});

describe("language choice", () => {
  it.each([
    [null, "ru"],
    ["en", "en"],
    ["pt", "pt"],
    ["xx", "ru"],
    ["EN", "ru"],
    ["", "ru"],
  ])("reads stored %j as %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem(STORAGE_KEY, stored);
    expect(readStoredLang()).toBe(expected);
  });

  it("reads Russian when storage cannot be read", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readStoredLang()).toBe("ru");
  });

  function Label({ k }: { k: TKey }) {
    const { t, lang } = useI18n();
    return <p data-lang={lang}>{t(k)}</p>;
  }

  it("switches every hook of the page at once and stores the choice", () => {
    render(
      <>
        <Label k="answer.label" />
        <Label k="question.label" />
      </>,
    );
    expect(screen.getByText("Ответ")).toBeInTheDocument();
    expect(document.documentElement.lang).toBe("ru");

    act(() => setLang("fr"));
    expect(screen.getByText("Réponse")).toBeInTheDocument();
    expect(screen.getByText("Question")).toBeInTheDocument();
    expect(localStorage.getItem(STORAGE_KEY)).toBe("fr");
    expect(document.documentElement.lang).toBe("fr");

    act(() => setLang("klingon"));
    expect(screen.getByText("Réponse")).toBeInTheDocument();
  });

  it("follows a choice made in another window through the storage event", () => {
    render(<Label k="answer.label" />);
    expect(screen.getByText("Ответ")).toBeInTheDocument();
    // Another window wrote the key; this one only sees the event.
    localStorage.setItem(STORAGE_KEY, "en");
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: STORAGE_KEY, newValue: "en" }));
    });
    expect(screen.getByText("Answer")).toBeInTheDocument();
    expect(document.documentElement.lang).toBe("en");

    // Other keys are none of its business.
    localStorage.setItem(STORAGE_KEY, "de");
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: "other", newValue: "x" }));
    });
    expect(screen.getByText("Answer")).toBeInTheDocument();
  });

  it("still switches this window when storage refuses the write", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    render(<Label k="answer.label" />);
    act(() => setLang("es"));
    expect(screen.getByText("Respuesta")).toBeInTheDocument();
  });
});
