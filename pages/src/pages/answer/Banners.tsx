// The notices and warnings above the card's body: a recovered journal, the general notice, missing
// permissions, stopped recognition or recognition that tries again, stopped capture, a capture without the microphone or with it alone,
// the model's error and a failing journal.
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../../lib/bridge";
import { fill, shortcutSigns, type CountKey, type TKey } from "../../lib/i18n";
import type { HealthView } from "./health";
import type { Recovered, SavedSession } from "./recovered";
import { captureOutlook } from "./capture";
import type { Permissions } from "./types";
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
 * text from outside (an error), optionally followed by a further sentence of its own.
 */
export type Notice = ({ key: TKey; values?: Record<string, string | number | Count> } | { text: string }) & { then?: Notice };

type Tn = (key: CountKey, n: number) => string;

export function noticeText(t: (key: TKey) => string, tn: Tn, notice: Notice): string {
  const own = ownText(t, tn, notice);
  return notice.then ? `${own} ${noticeText(t, tn, notice.then)}` : own;
}

function ownText(t: (key: TKey) => string, tn: Tn, notice: Notice): string {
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
  /** A notice of a state that lasts (settings waiting to be written): shown, on no timer, until released. */
  held: Notice | null;
  hold: (notice: Notice) => void;
  release: () => void;
}

export function useNotices(): Notices {
  const [recovered, showRecovered] = useTimedNotice<Recovered>(RECOVERED_MS);
  const [notice, show, clear] = useTimedNotice<Notice>(NOTICE_MS);
  const [held, setHeld] = useState<Notice | null>(null);
  const showText = useCallback((text: string) => show({ text }), [show]);
  const hold = useCallback((next: Notice) => setHeld(next), []);
  const release = useCallback(() => setHeld(null), []);
  return { recovered, showRecovered, notice, show, showText, clear, held, hold, release };
}

interface BannersProps {
  t: (key: TKey) => string;
  tn: Tn;
  notices: Notices;
  permissions: PermissionsState;
  view: HealthView;
}

/**
 * The sentences of the Linux permission banner. While capture runs, its own banner says which side of
 * the call is missing (from what the helper captures, which is newer than the last check), so the
 * permission banner leaves the sound out then and speaks only of the helper and the screen.
 */
function linuxLines(permissions: Permissions | null, captureSays: boolean): TKey[] {
  if (permissions === null) return [];
  if (permissions.helper === false) return ["perm.linuxHelper"];
  const lines: TKey[] = [];
  const { step } = captureOutlook(permissions);
  if (step !== null && !captureSays) lines.push(step);
  if (permissions.screen !== true) lines.push("perm.linuxScreen");
  return lines;
}

/** Which banners show, in the order they stand. */
function raised({ notices, permissions, view }: Omit<BannersProps, "t" | "tn">) {
  const micOnly = view.listening && !view.captureStopped && view.mode === "mic";
  const captureSays = view.noMic || micOnly || view.captureStopped;
  return {
    recovered: notices.recovered !== null,
    notice: notices.notice !== null,
    held: notices.held !== null,
    permissions: permissions.missing && (!onLinux() || permissions.asking || linuxLines(permissions.permissions, captureSays).length > 0),
    speechStopped: view.speechStopped,
    speechRetrying: view.speechRetrying,
    captureStopped: view.captureStopped,
    noMic: view.noMic,
    micOnly,
    modelError: view.modelError !== null,
    journalFailing: view.journalFailing,
    captureSays,
  };
}

/** How many banners show: two take the room the answer needs on a small card. */
export function bannerCount(state: Omit<BannersProps, "t" | "tn">): number {
  const { captureSays: _, ...up } = raised(state);
  return Object.values(up).filter(Boolean).length;
}

function PermissionBanner({ t, state, captureSays }: { t: (key: TKey) => string; state: PermissionsState; captureSays: boolean }) {
  const { permissions, asking } = state;
  if (onLinux())
    return (
      <div className="banner banner-warn" role="alert">
        {asking ? (
          t("perm.checking")
        ) : (
          <>
            {linuxLines(permissions, captureSays).map((key) => (
              <div key={key}>{t(key)}</div>
            ))}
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
  const { recovered, notice, held } = notices;
  const up = raised({ notices, permissions, view });
  return (
    <>
      {recovered !== null && <RecoveredBanner t={t} tn={tn} recovered={recovered} />}
      {notice !== null && (
        <div className="banner" role="status">
          {noticeText(t, tn, notice)}
        </div>
      )}
      {held !== null && (
        <div className="banner banner-warn" role="status">
          {noticeText(t, tn, held)}
        </div>
      )}
      {up.permissions && <PermissionBanner t={t} state={permissions} captureSays={up.captureSays} />}
      {view.speechStopped && (
        <div className="banner banner-warn" role="alert">
          {t("speech.stoppedHelp")}
        </div>
      )}
      {view.speechRetrying && (
        <div className="banner banner-warn" role="status">
          {shortcutSigns(fill(t("speech.retryingHelp"), { s: view.keptSeconds }))}
        </div>
      )}
      {view.captureStopped && (
        <div className="banner banner-warn" role="alert">
          {t("mic.stoppedHelp")}
        </div>
      )}
      {up.noMic && <div className="banner banner-warn">{t("mic.noMicHelp")}</div>}
      {up.micOnly && <div className="banner banner-warn">{t(onLinux() ? "mic.micOnlyHelp" : "perm.micOnly")}</div>}
      {view.modelError !== null && <div className="banner banner-warn">{shortcutSigns(view.modelError)}</div>}
      {view.journalFailing && (
        <div className="banner banner-warn" role="alert">
          {t("journal.failing")}
        </div>
      )}
    </>
  );
}
