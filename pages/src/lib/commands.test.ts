import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, expectTypeOf, it } from "vitest";
import { invoke, resetBridge, setTransport } from "./bridge";
import type { ArgsOf, Command, LegendsRecord, PermissionsRecord, SettingsRecord, StatusRecord } from "./commands";

afterEach(() => {
  setTransport(null);
  resetBridge();
});

/**
 * Every command of the map with each argument and whether it may be left out. The type makes the
 * list whole and exact: a command or an argument missing here, or one the map does not have, or a
 * wrong "optional", fails the type check.
 */
type Need<A> = { [K in keyof A]-?: undefined extends A[K] ? "optional" : "required" };
const ARGS: { [C in Command]: Need<ArgsOf<C>> } = {
  "builtin:listen": { event: "required" },
  "builtin:unlisten": { event: "required" },
  "builtin:zoom": { factor: "required" },
  get_status: {},
  get_health: {},
  get_settings: {},
  set_settings: { patch: "required" },
  get_permissions: {},
  request_permissions: {},
  onboarding_pending: {},
  diag_open: {},
  diag_close: {},
  diag_status: {},
  diag_prefs: { patch: "required" },
  diag_tail: { limit: "optional" },
  diag_probe: { delayMs: "optional" },
  diag_reveal: { path: "required" },
  diag_export: { report: "required" },
  diag_upload: { report: "required" },
  ask_manual: { question: "required" },
  confirm_session_start: {},
  confirm_session_stop: {},
  cancel_session_prompt: {},
  reveal_session: {},
  recovered_shown: { dirs: "required" },
  get_legends: {},
  set_legend: { name: "required" },
  pick_legend_source: {},
  import_legend_file: { path: "required" },
  import_legend_folder: { path: "required" },
  wisp_resize: { height: "required", width: "optional", radius: "optional", background: "optional" },
  set_answer_interactive: { active: "required" },
  answer_bounds: {
    left: "required",
    top: "required",
    right: "required",
    bottom: "required",
    width: "required",
    viewport: "required",
    radius: "optional",
    background: "optional",
  },
};

/** The back end's command table: each command's name and its arguments with their need. */
function backEndTable(): Map<string, Record<string, string>> {
  const source = readFileSync(resolve(import.meta.dirname, "../../../src/app/commands.cpp"), "utf8");
  const named = new Map<string, string>();
  for (const m of source.matchAll(/constexpr Param (\w+) \{ "(\w+)", Type::\w+ \};/g)) named.set(m[1], m[2]);
  const body = source.slice(source.indexOf("std::vector<Command> build_table()"));
  const table = body.slice(0, body.indexOf("\n}\n"));
  const starts = [...table.matchAll(/\{ "(\w+)", (?:Sync|Async),/g)];
  const out = new Map<string, Record<string, string>>();
  starts.forEach((start, i) => {
    const entry = table.slice(start.index, starts[i + 1]?.index ?? table.length);
    const params: Record<string, string> = {};
    for (const p of entry.matchAll(/\{ "(\w+)", Type::\w+(, Need::Optional)? \}/g)) params[p[1]] = p[2] ? "optional" : "required";
    for (const [constant, key] of named) if (new RegExp(`\\b${constant}\\b`).test(entry)) params[key] = "required";
    out.set(start[1], params);
  });
  return out;
}

describe("the command map", () => {
  it("names only commands of the back end's table, with their arguments and needs", () => {
    const table = backEndTable();
    // The reader must find the table at all; a handful of known entries proves it read it right.
    expect(table.get("answer_bounds")).toEqual(ARGS.answer_bounds);
    expect(table.get("diag_prefs")).toEqual({ patch: "required" });
    expect(table.get("get_status")).toEqual({});
    // The builtins are the shell's own, not the table's.
    const commands = Object.entries(ARGS).filter(([name]) => !name.startsWith("builtin:"));
    for (const [name, args] of commands) expect({ name, args: table.get(name) }).toEqual({ name, args });
  });

  it("types each call's arguments and reply by the command's name", async () => {
    setTransport({ post: () => {} });
    expectTypeOf(invoke("get_status")).resolves.toEqualTypeOf<StatusRecord>();
    expectTypeOf(invoke("get_settings")).resolves.toEqualTypeOf<SettingsRecord>();
    expectTypeOf(invoke("request_permissions")).resolves.toEqualTypeOf<PermissionsRecord>();
    expectTypeOf(invoke("set_legend", { name: "go" })).resolves.toEqualTypeOf<LegendsRecord>();
    expectTypeOf(invoke("onboarding_pending")).resolves.toEqualTypeOf<boolean>();
    expectTypeOf(invoke("diag_tail")).resolves.toHaveProperty("lines");

    // @ts-expect-error a name the back end does not know
    void invoke("get_stauts");
    // @ts-expect-error a required argument left out
    void invoke("ask_manual");
    // @ts-expect-error an argument of the wrong type
    void invoke("set_answer_interactive", { active: "yes" });
    // @ts-expect-error an argument the command does not take
    void invoke("get_status", { verbose: true });
    // @ts-expect-error a settings patch with a field the settings do not have
    void invoke("set_settings", { patch: { zoom: 2 } });
  });
});
