// The card's settings: the values shown in the panel, applied to the page as they change and sent to
// the back end, which keeps them and echoes them as the "settings" event.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, setZoom } from "../../lib/bridge";
import { isObject } from "../../lib/guards";
import type { TKey } from "../../lib/i18n";
import type { Notice } from "./Banners";
import { DEFAULT_SETTINGS, readSettings, type Settings } from "./types";

export const SLIDER_SEND_MS = 120;

function applySettings(s: Settings): void {
  const root = document.documentElement.style;
  root.setProperty("--ui-opacity", String(s.opacity));
  root.setProperty("--accent", s.accent);
  setZoom(s.scale).catch(() => {
    // The back end sizes the window for the scale as well; a refused zoom leaves the text size.
  });
}

export interface SettingsState {
  settings: Settings;
  /** Takes a settings payload from a reply or the "settings" event. */
  take: (payload: unknown) => void;
  /** A change from the panel; a slider's (immediate false) goes out once it rests. */
  change: (patch: Partial<Settings>, immediate: boolean) => void;
}

export function useSettings(): SettingsState {
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const current = useRef<Settings>(DEFAULT_SETTINGS);
  const sendTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const take = useCallback((payload: unknown) => {
    const next = readSettings(payload, current.current);
    current.current = next;
    setSettings(next);
    applySettings(next);
  }, []);

  const change = useCallback((patch: Partial<Settings>, immediate: boolean) => {
    const next = { ...current.current, ...patch };
    current.current = next;
    setSettings(next);
    applySettings(next);
    if (sendTimer.current !== null) clearTimeout(sendTimer.current);
    sendTimer.current = null;
    // The whole object goes out, so a pending slider value is never lost to a later click.
    const send = () => {
      sendTimer.current = null;
      invoke("set_settings", { patch: next }).catch(() => {});
    };
    if (immediate) send();
    else sendTimer.current = setTimeout(send, SLIDER_SEND_MS);
  }, []);

  useEffect(
    () => () => {
      if (sendTimer.current !== null) clearTimeout(sendTimer.current);
      sendTimer.current = null;
    },
    [],
  );

  return { settings, take, change };
}

const UNSAVED_KEYS: Record<string, TKey> = {
  full: "settings.unsavedFull",
  readOnly: "settings.unsavedReadOnly",
  denied: "settings.unsavedDenied",
};

/**
 * The card's word when the back end could not write the settings ("settings_unsaved": the reason and the
 * system's own text of the failure); a reason the page has no text of its own for shows that text.
 */
export function unsavedNotice(payload: unknown): Notice {
  const reason = isObject(payload) && typeof payload.reason === "string" ? payload.reason : "";
  const key = Object.hasOwn(UNSAVED_KEYS, reason) ? UNSAVED_KEYS[reason] : undefined;
  if (key) return { key };
  const error = isObject(payload) && typeof payload.error === "string" && payload.error.trim() !== "" ? payload.error : "?";
  return { key: "settings.unsavedOther", values: { error } };
}
