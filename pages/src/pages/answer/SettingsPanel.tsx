import { useEffect, useId, type ReactNode } from "react";
import { LANG_NAMES, LANGS, type I18n } from "../../lib/i18n";
import { ListPicker } from "./ListPicker";
import { Swatches } from "./Swatches";
import type { DiagStatus, Settings } from "./types";

const LANGUAGE_OPTIONS = LANGS.map((code) => ({ value: code, label: LANG_NAMES[code] }));

export interface SettingsPanelProps {
  i18n: I18n;
  settings: Settings;
  diagStatus: DiagStatus | null;
  /** immediate: send at once; otherwise the send waits for the slider to rest. */
  onChange: (patch: Partial<Settings>, immediate: boolean) => void;
  onClose: () => void;
  onShowTour: () => void;
  onOpenDiag: () => void;
  /** The legend row, last in the panel. */
  legendRow?: ReactNode;
}

export function SettingsPanel(props: SettingsPanelProps) {
  const { i18n, settings, diagStatus, onChange } = props;
  const { t, lang, setLang } = i18n;
  const id = useId();
  const { onClose } = props;

  // Escape closes the panel wherever the focus is in the card; a control that used the key (the typed
  // question's Escape) marks it handled and keeps the panel.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <section className="settings-panel" aria-label={t("settings.title")}>
      <div className="settings-head">
        <span>{t("settings.title")}</span>
        <button type="button" onClick={props.onClose}>
          {t("settings.close")}
        </button>
      </div>

      <div className="settings-row">
        <label htmlFor={`${id}-lang`}>{t("settings.lang")}</label>
        <ListPicker
          id={`${id}-lang`}
          options={LANGUAGE_OPTIONS}
          value={lang}
          onChange={setLang}
          listLabel={t("settings.lang")}
        />
        <span />
      </div>

      <div className="settings-row">
        <label htmlFor={`${id}-opacity`}>{t("settings.opacity")}</label>
        <input
          id={`${id}-opacity`}
          type="range"
          min={0.3}
          max={1}
          step={0.05}
          value={settings.opacity}
          onChange={(e) => onChange({ opacity: Number(e.target.value) }, false)}
        />
        <span className="settings-value">{Math.round(settings.opacity * 100)}%</span>
      </div>

      <div className="settings-row">
        <label htmlFor={`${id}-size`}>{t("settings.size")}</label>
        <input
          id={`${id}-size`}
          type="range"
          min={0.7}
          max={1.6}
          step={0.05}
          value={settings.scale}
          onChange={(e) => onChange({ scale: Number(e.target.value) }, false)}
        />
        <span className="settings-value">{settings.scale.toFixed(2)}x</span>
      </div>

      <div className="settings-row">
        <span id={`${id}-accent`}>{t("settings.accent")}</span>
        <Swatches
          labelledBy={`${id}-accent`}
          value={settings.accent}
          onChange={(accent) => onChange({ accent }, true)}
        />
        <span className="settings-value">{settings.accent}</span>
      </div>

      <div className="settings-row">
        <label htmlFor={`${id}-wisp`}>{t("settings.wispAuto")}</label>
        <input
          id={`${id}-wisp`}
          type="checkbox"
          checked={settings.wispAuto}
          onChange={(e) => onChange({ wispAuto: e.target.checked }, true)}
        />
        <span />
      </div>

      <div className="settings-row">
        <label htmlFor={`${id}-think`}>{t("settings.thinkMode")}</label>
        <input
          id={`${id}-think`}
          type="checkbox"
          checked={settings.thinkMode}
          onChange={(e) => onChange({ thinkMode: e.target.checked }, true)}
        />
        <span />
      </div>

      <div className="settings-row">
        <span>{t("tour.reopen")}</span>
        <button type="button" onClick={props.onShowTour}>
          {t("tour.show")}
        </button>
        <span />
      </div>

      {diagStatus?.enabled === true && (
        <div className="settings-row">
          <span>{t("diag.title")}</span>
          <button type="button" onClick={props.onOpenDiag}>
            {t("diag.open")}
          </button>
          <span className="settings-value">
            {i18n.tn("diag.events", typeof diagStatus.events === "number" ? diagStatus.events : 0)}
          </span>
        </div>
      )}

      {props.legendRow}
    </section>
  );
}
