// The pages' texts in seven languages and the hook that picks one. The chosen language lives in
// localStorage, which the three windows share, so a choice made in one window reaches the others
// through the storage event.
import { useCallback, useEffect, useState } from "react";
import { de } from "./de";
import { en, type CountKey, type Forms, type TKey, type Texts } from "./en";
import { es } from "./es";
import { fr } from "./fr";
import { pt } from "./pt";
import { ru } from "./ru";
import { tr } from "./tr";

export type { CountKey, TKey } from "./en";

export const LANGS = ["ru", "en", "tr", "de", "fr", "es", "pt"] as const;
export type Lang = (typeof LANGS)[number];
export const DEFAULT_LANG: Lang = "ru";
export const STORAGE_KEY = "lumenfold.lang";

/** Each language by its own name, for the language list. */
export const LANG_NAMES: Record<Lang, string> = {
  ru: "Русский",
  en: "English",
  tr: "Türkçe",
  de: "Deutsch",
  fr: "Français",
  es: "Español",
  pt: "Português",
};

export const TABLE: Record<Lang, Partial<Texts>> = { ru, en, tr, de, fr, es, pt };

export function isLang(value: unknown): value is Lang {
  return typeof value === "string" && (LANGS as readonly string[]).includes(value);
}

/** The stored language, or Russian when nothing valid is stored or storage cannot be read. */
export function readStoredLang(): Lang {
  try {
    const stored = localStorage.getItem(STORAGE_KEY);
    return isLang(stored) ? stored : DEFAULT_LANG;
  } catch {
    return DEFAULT_LANG;
  }
}

const MODIFIER_NAMES: Record<string, string> = { "⌃": "Ctrl", "⌥": "Alt", "⌘": "Ctrl", "⇧": "Shift" };

/**
 * Windows and Linux keyboards have no ⌃ ⌥ ⌘ ⇧ keys: spell the modifiers out there (WebKitGTK says
 * "X11; Linux"), each joined to what follows by "+" as those systems write a combination
 * ("⌃⌥I" is "Ctrl+Alt+I"); a sign with nothing after it is just its name.
 */
export function adaptShortcuts(text: string, userAgent: string): string {
  if (!/win|linux|x11/i.test(userAgent) || /mac os|iphone|ipad/i.test(userAgent)) return text;
  return text.replace(/[⌃⌥⌘⇧](?=(\S)?)/gu, (sign, next: string | undefined) => MODIFIER_NAMES[sign] + (next ? "+" : ""));
}

/** Shortcut signs written outside the table (key caps), adapted like the table's texts. */
export function shortcutSigns(text: string, userAgent = currentUserAgent()): string {
  return adaptShortcuts(text, userAgent);
}

/** The text of a key in a language, else in English, else the key itself. */
export function translate(lang: Lang, key: TKey, userAgent = currentUserAgent()): string {
  const text = TABLE[lang]?.[key] ?? (en as Partial<Texts>)[key] ?? key;
  return adaptShortcuts(text, userAgent);
}

const pluralRules = new Map<Lang, Intl.PluralRules>();
const numberFormats = new Map<Lang, Intl.NumberFormat>();

function cached<T>(cache: Map<Lang, T>, lang: Lang, make: () => T): T {
  let value = cache.get(lang);
  if (value === undefined) {
    value = make();
    cache.set(lang, value);
  }
  return value;
}

/** A number as the language writes it ("4 096" in Russian, "4,096" in English). */
export function formatNumber(lang: Lang, n: number): string {
  return cached(numberFormats, lang, () => new Intl.NumberFormat(lang)).format(n);
}

/**
 * A text with a count, in the plural form the language's rules give for it ("1 событие", "4 события",
 * "51 событие", "11 событий"), else in English, else the key itself.
 */
export function countText(lang: Lang, key: CountKey, n: number, userAgent = currentUserAgent()): string {
  const forms: Forms | undefined = TABLE[lang]?.[key] ?? (en as Partial<Texts>)[key];
  if (forms === undefined) return key;
  const form = cached(pluralRules, lang, () => new Intl.PluralRules(lang)).select(n);
  return adaptShortcuts(fill(forms[form] ?? forms.other, { n: formatNumber(lang, n) }), userAgent);
}

/** Replaces the first occurrence of each {name} in a translated text. */
export function fill(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) {
    // A function replacement keeps "$&" and friends in outside values literal.
    out = out.replace(`{${name}}`, () => String(value));
  }
  return out;
}

function currentUserAgent(): string {
  return typeof navigator === "undefined" ? "" : navigator.userAgent;
}

const sameWindow = new Set<(lang: Lang) => void>();

/** Chooses the language for every window. An unknown code is ignored. */
export function setLang(code: string): void {
  if (!isLang(code)) return;
  try {
    localStorage.setItem(STORAGE_KEY, code);
  } catch {
    // The choice still applies to this window; the others keep theirs.
  }
  document.documentElement.lang = code;
  for (const notify of [...sameWindow]) notify(code);
}

export interface I18n {
  lang: Lang;
  setLang: (code: string) => void;
  t: (key: TKey) => string;
  /** A text with a count: tn("diag.events", 4) is "4 события" in Russian. */
  tn: (key: CountKey, n: number) => string;
}

export function useI18n(): I18n {
  const [lang, setLangState] = useState<Lang>(readStoredLang);

  useEffect(() => {
    const onLocal = (next: Lang) => setLangState(next);
    // Another window wrote the key (or storage was cleared): read it again.
    const onStorage = (e: StorageEvent) => {
      if (e.key === STORAGE_KEY || e.key === null) setLangState(readStoredLang());
    };
    sameWindow.add(onLocal);
    window.addEventListener("storage", onStorage);
    return () => {
      sameWindow.delete(onLocal);
      window.removeEventListener("storage", onStorage);
    };
  }, []);

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  const t = useCallback((key: TKey) => translate(lang, key), [lang]);
  const tn = useCallback((key: CountKey, n: number) => countText(lang, key, n), [lang]);
  return { lang, setLang, t, tn };
}
