// The microphone and screen permissions the card warns about: read at start-up, looked at again while
// one is missing, and requested when the user presses the permissions shortcut.
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../../lib/bridge";
import type { PermissionsRecord } from "../../lib/commands";
import { isObject } from "../../lib/guards";
import { pollSerially } from "../../lib/poll";
import type { Notice } from "./Banners";
import { captureOutlook } from "./capture";
import type { Permissions } from "./types";

export const PERMISSION_POLL_MS = 2000;

/** Linux has no consent to give: the permission banner says what is missing and what mends it. */
export function onLinux(): boolean {
  return typeof navigator !== "undefined" && /linux|x11/i.test(navigator.userAgent) && !/android/i.test(navigator.userAgent);
}

export interface PermissionsState {
  permissions: Permissions | null;
  /** When the newest record arrived (Date.now()); null before the first. */
  checkedAt: number | null;
  /** A request is on its way. */
  asking: boolean;
  /** The screen, or a side of the call that capture should hear, is known to be missing. */
  missing: boolean;
  take: (payload: PermissionsRecord) => void;
  /** The "permissions" event: ask the back end to request them (on Linux: to look again). */
  request: () => void;
}

/** `alive` tells whether the page is still mounted; `notify` shows what a look on Linux found. */
export function usePermissions(alive: { current: boolean }, notify: (notice: Notice) => void): PermissionsState {
  const [seen, setSeen] = useState<{ permissions: Permissions | null; checkedAt: number | null }>({
    permissions: null,
    checkedAt: null,
  });
  const { permissions } = seen;
  const [asking, setAsking] = useState(false);

  const take = useCallback((payload: PermissionsRecord) => {
    if (isObject(payload)) setSeen({ permissions: payload, checkedAt: Date.now() });
  }, []);

  const request = useCallback(() => {
    setAsking(true);
    invoke("request_permissions")
      .then(
        (v) => {
          if (!alive.current) return;
          take(v);
          // Linux asks nobody: the key only looks again, so it says what it found, and that capture
          // starts again when it found a source the running capture lacked.
          if (onLinux() && isObject(v))
            notify({
              key: v.captureRestart === true
                ? "perm.recheckRestart"
                : captureOutlook(v).hears === "both" && v.screen === true
                  ? "perm.recheckOk"
                  : "perm.recheckMissing",
            });
        },
        () => {
          // The permissions stay as they were; the banner still tells what is missing.
        },
      )
      .finally(() => alive.current && setAsking(false));
  }, [alive, notify, take]);

  // While the microphone or screen recording is missing, look again every two seconds: the user
  // may grant it in the system settings without telling us.
  const missing = permissions !== null && (captureOutlook(permissions).hears !== "both" || permissions.screen !== true);
  useEffect(() => {
    if (!missing) return;
    let mounted = true;
    // The first look waits one period: the permissions were just read.
    let stop: (() => void) | null = null;
    const first = setTimeout(() => {
      stop = pollSerially(
        () =>
          invoke("get_permissions").then(
            (v) => mounted && take(v),
            () => {},
          ),
        PERMISSION_POLL_MS,
      );
    }, PERMISSION_POLL_MS);
    return () => {
      mounted = false;
      clearTimeout(first);
      stop?.();
    };
  }, [missing, take]);

  return { permissions, checkedAt: seen.checkedAt, asking, missing, take, request };
}
