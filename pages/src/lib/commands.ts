// The commands the pages call, by name: the arguments each takes and the reply it sends, as the back
// end's command table (src/app/commands.cpp) and the shell's builtins declare them. The bridge's invoke()
// is typed through this map, so a misspelt command or a wrong argument fails the type check. A reply
// still arrives as JSON from another process: the types say what the back end sends, and the pages'
// readers keep checking a payload before they use it.

/** A command without arguments: invoke() takes none, or an empty object. */
type None = Record<string, never>;

export interface StatusRecord {
  listening: boolean;
  stt: string;
  audio: string;
  sttMode: string;
  speech: string;
  audioMode: string;
  liveModel: string;
  deepModel: string;
  wispModel: string;
  version: string;
  contextPath: string;
  keys: { openrouter: boolean; deepgram: boolean };
}

export interface HealthRecord {
  workers: { name: string; lastBeatMs: number; restarts: number; lastError: string | null }[];
  reconnects: number;
  droppedAudioMs: number;
  llmFailures: number;
  recoveredSessions: number;
  journalEnabled: boolean;
  rssMb: number | null;
  audioMode: string;
  sttMode: string;
}

/**
 * helper: the helper program answered at all; mic and screen: what it found; output and soundServer:
 * whether the sound server answered and has an output to record. captureRestart, on a request only:
 * capture starts again to take a source it lacked.
 */
export interface PermissionsRecord {
  accessibility: boolean;
  helper: boolean;
  mic: boolean;
  output: boolean;
  screen: boolean;
  soundServer: boolean;
  captureRestart?: boolean;
}

/** A number the back end cannot write as JSON (not finite) arrives as null. */
export interface SettingsRecord {
  accent: string;
  opacity: number | null;
  scale: number | null;
  thinkMode: boolean;
  wispAuto: boolean;
}

export interface SettingsPatch {
  accent?: string;
  opacity?: number;
  scale?: number;
  thinkMode?: boolean;
  wispAuto?: boolean;
}

export interface DiagStatusRecord {
  build: string;
  bytes: number;
  dropped: number;
  enabled: boolean;
  events: number;
  keys: boolean;
  path: string | null;
  paused: boolean;
  platform: string;
}

/** Without a readable log the reply leaves out the path. */
export interface DiagTailRecord {
  bytes: number;
  lines: string[];
  path?: string | null;
}

/** What the caret probe found; only the fields the pages read are named. */
export interface CaretRecord {
  ok: boolean;
  reason: string | null;
  role: string;
  app: string;
  [field: string]: unknown;
}

export interface SavedReportRecord {
  path: string;
  bytes: number;
  /** Present when the report asked for a screenshot and holds why there is none instead. */
  screenshotError?: string;
}

export interface LegendsRecord {
  active: string;
  body: string;
  names: string[];
  /** The candidate context file the answers read, and whether it still holds the sample profile. */
  profile: { path: string; holds: "own" | "sample" | "nothing" | "unreadable" };
}

/** The chooser's answer: a file or a folder, or a null path when the user chose nothing. */
export type LegendSourceRecord = { kind: "dir" | "file"; path: string } | { path: null };

export interface StopRecord {
  saveWaitMs: number;
  sessionsDir: string;
}

/** The card's edges, the window's width and height and the corner radius in CSS pixels. */
export interface CardBox {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  viewport: number;
  radius?: number;
  background?: string;
}

export interface WispBox {
  height: number;
  width?: number;
  radius?: number;
  background?: string;
}

/** Each command the pages call: { args, reply }. */
export interface Commands {
  "builtin:listen": { args: { event: string }; reply: null };
  "builtin:unlisten": { args: { event: string }; reply: null };
  "builtin:zoom": { args: { factor: number }; reply: null };

  get_status: { args: None; reply: StatusRecord };
  get_health: { args: None; reply: HealthRecord };
  get_settings: { args: None; reply: SettingsRecord };
  set_settings: { args: { patch: SettingsPatch }; reply: SettingsRecord };
  get_permissions: { args: None; reply: PermissionsRecord };
  request_permissions: { args: None; reply: PermissionsRecord };
  onboarding_pending: { args: None; reply: boolean };

  diag_open: { args: None; reply: null };
  diag_close: { args: None; reply: null };
  diag_status: { args: None; reply: DiagStatusRecord };
  diag_prefs: { args: { patch: { keys?: boolean; paused?: boolean } }; reply: DiagStatusRecord };
  diag_tail: { args: { limit?: number }; reply: DiagTailRecord };
  diag_probe: { args: { delayMs?: number }; reply: CaretRecord };
  diag_reveal: { args: { path: string }; reply: null };
  diag_export: { args: { report: object }; reply: SavedReportRecord };
  /** The relay's own reply, whatever it holds. */
  diag_upload: { args: { report: object }; reply: unknown };

  ask_manual: { args: { question: string }; reply: null };

  confirm_session_start: { args: None; reply: null };
  confirm_session_stop: { args: None; reply: StopRecord };
  cancel_session_prompt: { args: None; reply: null };
  reveal_session: { args: None; reply: null };
  /** The card has shown that start-up saved the sessions in these folders. */
  recovered_shown: { args: { dirs: string[] }; reply: null };

  get_legends: { args: None; reply: LegendsRecord };
  set_legend: { args: { name: string }; reply: LegendsRecord };
  pick_legend_source: { args: None; reply: LegendSourceRecord };
  import_legend_file: { args: { path: string }; reply: LegendsRecord };
  import_legend_folder: { args: { path: string }; reply: LegendsRecord };

  wisp_resize: { args: WispBox; reply: null };
  set_answer_interactive: { args: { active: boolean }; reply: null };
  answer_bounds: { args: CardBox; reply: null };
}

export type Command = keyof Commands;
export type ArgsOf<C extends Command> = Commands[C]["args"];
export type ReplyOf<C extends Command> = Commands[C]["reply"];
/** The commands that may be called without arguments. */
export type BareCommand = { [C in Command]: {} extends ArgsOf<C> ? C : never }[Command];
