// What capture would hear, read from a permission record: both sides of the call, the computer's sound
// alone, the microphone alone, or nothing; and the sentence that names the step which helps. The
// permission banner and the start dialog both say it from here, so they never disagree.
import type { TKey } from "../../lib/i18n";
import type { Permissions } from "./types";

export type Hearing = "both" | "computer" | "mic" | "nothing";

export interface CaptureOutlook {
  hears: Hearing;
  /** What to do about it; null when both sides are heard. */
  step: TKey | null;
}

export function captureOutlook(p: Permissions): CaptureOutlook {
  if (p.helper === false) return { hears: "nothing", step: "perm.linuxHelper" };
  if (p.soundServer === false) return { hears: "nothing", step: "perm.linuxNoServer" };
  if (p.mic === true) return p.output === false ? { hears: "mic", step: "perm.linuxMicOnly" } : { hears: "both", step: null };
  if (p.output === true) return { hears: "computer", step: "perm.linuxComputerOnly" };
  // A record that does not say whether there is an output cannot promise the computer's sound.
  return { hears: "nothing", step: p.output === false ? "perm.linuxNoDevices" : "perm.linuxMic" };
}
