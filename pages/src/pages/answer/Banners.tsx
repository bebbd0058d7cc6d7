// The notices and warnings above the card's body: a recovered journal, the general notice, missing
// permissions, stopped recognition, stopped capture, a capture without the microphone or with it alone,
// the model's error and a failing journal.
import { useCallback, useEffect } from "react";
import { invoke } from "../../lib/bridge";
import { fill, shortcutSigns, type CountKey, type TKey } from "../../lib/i18n";
import type { HealthView } from "./health";
import type { Recovered, SavedSession } from "./recovered";
import { onLinux, type PermissionsState } from "./usePermissions";
import { useTimedNotice } from "./useTimedNotice";

export const NOTICE_MS = 4000;
export const RECOVERED_MS = 12000;

/** A placeholder's value that is a count, written in the plural form its language gives. */
export interface Count {
  count: CountKey;
  n: number;
}

/**
 * The general notice is either one of the page's own texts (with the values its placeholders take) or a
 * text from outside (an error).
 */
export type Notice = { key: TKey; values?: Record<string, string | number | Count> } | { text: string };

type Tn = (key: CountKey, n: number) => string;

export function noticeText(t: (key: TKey) => string, tn: Tn, notice: Notice): string {
  if ("text" in notice) return shortcutSigns(notice.text);
  if (!notice.values) return t(notice.key);
  const values = Object.fromEntries(
    Object.entries(notice.values).map(([name, v]) => [name, typeof v === "object" ? tn(v.count, v.n) : v]),
  );
  // Values from outside (an error text) may carry shortcut signs of their own.
  return shortcutSigns(fill(t(notice.key), values));
}

export interface Notices {
  /** What the back end recovered from the last run's journal and saved in folders, while that is shown. */
  recovered: Recovered | null;
  showRecovered: (recovered: Recovered) => void;
  notice: Notice | null;
  show: (notice: Notice) => void;
  /** Shows a text from outside, a failure's message, as the notice. */
  showText: (text: string) => void;
  clear: () => void;
}

export function useNotices(): Notices {
  const [recovered, showRecovered] = useTimedNotice<Recovered>(RECOVERED_MS);
  const [notice, show, clear] = useTimedNotice<Notice>(NOTICE_MS);
  const showText = useCallback((text: string) => show({ text }), [show]);
  return { recovered, showRecovered, notice, show, showText, clear };
}

interface BannersProps {
  t: (key: TKey) => string;
  tn: Tn;
  notices: Notices;
  permissions: PermissionsState;
  view: HealthView;
}

/** Which banners show, in the order they stand. */
function raised({ notices, permissions, view }: Omit<BannersProps, "t" | "tn">) {
  return {
    recovered: notices.recovered !== null,
    notice: notices.notice !== null,
    permissions: permissions.missing,
    speechStopped: view.speechStopped,
    captureStopped: view.captureStopped,
    noMic: view.noMic,
    micOnly: view.listening && !view.captureStopped && view.mode === "mic",
    modelError: view.modelError !== null,
    journalFailing: view.journalFailing,
  };
}

/** How many banners show: two take the room the answer needs on a small card. */
export function bannerCount(state: Omit<BannersProps, "t" | "tn">): number {
  return Object.values(raised(state)).filter(Boolean).length;
}

function PermissionBanner({ t, state }: { t: (key: TKey) => string; state: PermissionsState }) {
  const { permissions, asking } = state;
  if (onLinux())
    return (
      <div className="banner banner-warn" role="alert">
        {asking ? (
          t("perm.checking")
        ) : (
          <>
            {permissions?.helper === false ? (
              <div>{t("perm.linuxHelper")}</div>
            ) : (
              <>
                {permissions?.mic !== true && <div>{t("perm.linuxMic")}</div>}
                {permissions?.screen !== true && <div>{t("perm.linuxScreen")}</div>}
              </>
            )}
            <div>{t("perm.linuxRecheck")}</div>
          </>
        )}
      </div>
    );
  return (
    <div className="banner banner-warn" role="alert">
      {asking ? (
        t("perm.asking")
      ) : (
        <>
          <strong>{t("perm.missing")}</strong>
          {permissions?.mic !== true && t("perm.mic")}
          {permissions?.screen !== true && t("perm.screen")}
          {t("perm.press")}
        </>
      )}
    </div>
  );
}

function savedText(t: (key: TKey) => string, session: SavedSession): string {
  const { dir, lines, questions, answers, lost } = session;
  const saved = fill(t(session.unsaved ? "notice.sessionUnsaved" : "notice.sessionSaved"), { dir, lines, questions, answers });
  return lost > 0 ? `${saved} ${fill(t("notice.sessionGap"), { lost })}` : saved;
}

/** The recovery banner: the lines back on the card, and every session saved for the user and where. */
function RecoveredBanner({ t, tn, recovered }: { t: (key: TKey) => string; tn: Tn; recovered: Recovered }) {
  // Once the sessions are on the screen, the back end hears so: until then every start names them again.
  useEffect(() => {
    if (recovered.sessions.length === 0) return;
    invoke("recovered_shown", { dirs: recovered.sessions.map((s) => s.dir) }).catch(() => {});
  }, [recovered]);
  return (
    <div className="banner" role="status">
      {recovered.lines > 0 && <div>{tn("notice.recovered", recovered.lines)}</div>}
      {recovered.sessions.map((session) => (
        <div key={session.dir}>{savedText(t, session)}</div>
      ))}
    </div>
  );
}

export function Banners({ t, tn, notices, permissions, view }: BannersProps) {
  const { recovered, notice } = notices;
  const up = raised({ notices, permissions, view });
  return (
    <>
      {recovered !== null && <RecoveredBanner t={t} tn={tn} recovered={recovered} />}
      {notice !== null && (
        <div className="banner" role="status">
          {noticeText(t, tn, notice)}
        </div>
      )}
      {up.permissions && <PermissionBanner t={t} state={permissions} />}
      {view.speechStopped && (
        <div className="banner banner-warn" role="alert">
          {t("speech.stoppedHelp")}
        </div>
      )}
      {view.captureStopped && (
        <div className="banner banner-warn" role="alert">
          {t("mic.stoppedHelp")}
        </div>
      )}
      {up.noMic && <div className="banner banner-warn">{t("mic.noMicHelp")}</div>}
      {up.micOnly && <div className="banner banner-warn">{t("perm.micOnly")}</div>}
      {view.modelError !== null && <div className="banner banner-warn">{shortcutSigns(view.modelError)}</div>}
      {view.journalFailing && (
        <div className="banner banner-warn" role="alert">
          {t("journal.failing")}
        </div>
      )}
    </>
  );
}
