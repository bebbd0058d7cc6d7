import { afterEach, describe, expect, it, vi } from "vitest";
import { CALL_LIMIT_MS, CALL_TIMED_OUT, IMPORT_LIMIT_MS, invoke, listen, receive, resetBridge, setTransport, setZoom } from "./bridge";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";

let fake: FakeBridge | null = null;
afterEach(() => {
  fake?.uninstall();
  fake = null;
  setTransport(null);
  resetBridge();
});

/** A transport that only records, so a test decides when and in which order replies arrive. */
function recordingTransport() {
  const sent: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  setTransport({ post: (m) => void sent.push(JSON.parse(m)) });
  return sent;
}

describe("bridge", () => {
  it("routes each reply to its own call by id, whatever the order", async () => {
    const sent = recordingTransport();
    const a = invoke("get_status");
    // @ts-expect-error get_health takes no arguments; the transport sends whatever it is given.
    const b = invoke("get_health", { verbose: true });
    expect(sent.map((s) => s.cmd)).toEqual(["get_status", "get_health"]);
    expect(sent[1].args).toEqual({ verbose: true });
    expect(sent[0].id).toBeGreaterThan(0);
    expect(sent[0].id).not.toBe(sent[1].id);

    receive(JSON.stringify({ kind: "reply", id: sent[1].id, ok: true, value: 7 }));
    receive(JSON.stringify({ kind: "reply", id: sent[0].id, ok: true, value: "idle" }));
    await expect(a).resolves.toBe("idle");
    await expect(b).resolves.toBe(7);
  });

  it("rejects with the shell's error text", async () => {
    fake = installFakeBridge({
      diag_upload: () => {
        throw new Error("upload failed: 503");
      },
    });
    await expect(invoke("diag_upload", { report: {} })).rejects.toBe("upload failed: 503");
    // @ts-expect-error a name outside the command map fails the type check; the shell refuses it too.
    await expect(invoke("no_such_command")).rejects.toBe("unknown command: no_such_command");
  });

  it("rejects at once when there is no shell to talk to", async () => {
    setTransport(null);
    await expect(invoke("get_status")).rejects.toMatch(/not running inside Lumenfold/);
  });

  it("ends a call the back end never answers with an error after the bound, and a late reply is ignored", async () => {
    vi.useFakeTimers();
    try {
      const sent = recordingTransport();
      const silent = invoke("ask_manual", { question: "q" });
      const answered = invoke("get_status");
      const outcome = silent.then(
        () => "resolved",
        (e: unknown) => e,
      );
      receive(JSON.stringify({ kind: "reply", id: sent[1].id, ok: true, value: "idle" }));
      await vi.advanceTimersByTimeAsync(CALL_LIMIT_MS - 1);
      await expect(answered).resolves.toBe("idle");
      await vi.advanceTimersByTimeAsync(1);
      expect(await outcome).toBe(CALL_TIMED_OUT);
      receive(JSON.stringify({ kind: "reply", id: sent[0].id, ok: true, value: "late" }));
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("waits for a legend import as long as the back end may take, and for the chooser as long as the user does", async () => {
    vi.useFakeTimers();
    try {
      const sent = recordingTransport();
      const outcomes: string[] = [];
      const folder = invoke("import_legend_folder", { path: "/p" }).then(
        () => outcomes.push("import ok"),
        (e) => outcomes.push(`import ${e}`),
      );
      const picker = invoke("pick_legend_source").then(
        () => outcomes.push("picked"),
        (e) => outcomes.push(`picker ${e}`),
      );
      // The gate and the extraction may take 200 s together: no failure is shown before.
      await vi.advanceTimersByTimeAsync(200_000);
      expect(outcomes).toEqual([]);
      receive(JSON.stringify({ kind: "reply", id: sent[0].id, ok: true, value: {} }));
      await folder;
      expect(IMPORT_LIMIT_MS).toBeGreaterThan(200_000);
      await vi.advanceTimersByTimeAsync(3_600_000);
      expect(outcomes).toEqual(["import ok"]);
      receive(JSON.stringify({ kind: "reply", id: sent[1].id, ok: true, value: { path: null } }));
      await picker;
      expect(outcomes).toEqual(["import ok", "picked"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("ignores replies it did not ask for and text that is not JSON", async () => {
    const sent = recordingTransport();
    const p = invoke("get_status");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    receive("not json");
    receive(JSON.stringify({ kind: "reply", id: 9999, ok: true, value: 1 }));
    receive(JSON.stringify(null));
    receive(JSON.stringify({ kind: "reply", id: sent[0].id, ok: true, value: "ok" }));
    await expect(p).resolves.toBe("ok");
    expect(warn).toHaveBeenCalledOnce();
  });

  it("delivers an event only after listen, to every handler, until unlisten", async () => {
    fake = installFakeBridge();
    const first: unknown[] = [];
    const second: unknown[] = [];
    expect(fake.emit("answer", { phase: "start" })).toBe(false);

    const stopFirst = await listen("answer", (p) => first.push(p));
    const stopSecond = await listen("answer", (p) => second.push(p));
    // One subscription at the shell however many handlers the page has.
    expect(fake.callsOf("builtin:listen")).toHaveLength(1);
    expect(fake.callsOf("builtin:listen")[0].args).toEqual({ event: "answer" });

    fake.emit("answer", { phase: "delta", delta: "a" });
    stopFirst();
    stopFirst();
    fake.emit("answer", { phase: "delta", delta: "b" });
    expect(fake.callsOf("builtin:unlisten")).toHaveLength(0);
    stopSecond();
    await vi.waitFor(() => expect(fake!.listening.has("answer")).toBe(false));
    expect(fake.callsOf("builtin:unlisten")[0].args).toEqual({ event: "answer" });
    // An event that slips through after unlisten reaches nobody.
    receive(JSON.stringify({ kind: "event", event: "answer", payload: { phase: "delta", delta: "c" } }));

    expect(first).toEqual([{ phase: "delta", delta: "a" }]);
    expect(second).toEqual([
      { phase: "delta", delta: "a" },
      { phase: "delta", delta: "b" },
    ]);
  });

  it("rejects listen when the shell refuses it and leaves no handler behind", async () => {
    fake = installFakeBridge({
      "builtin:listen": () => {
        throw new Error("not allowed for window diag");
      },
    });
    const seen: unknown[] = [];
    await expect(listen("answer", (p) => seen.push(p))).rejects.toBe("not allowed for window diag");
    receive(JSON.stringify({ kind: "event", event: "answer", payload: 1 }));
    expect(seen).toEqual([]);
  });

  it("keeps delivering to other handlers when one throws", async () => {
    fake = installFakeBridge();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    await listen("status", () => {
      throw new Error("boom");
    });
    await listen("status", (p) => seen.push(p));
    fake.emit("status", "listening");
    expect(seen).toEqual(["listening"]);
    expect(error).toHaveBeenCalledOnce();
  });

  it("sends the zoom factor as a builtin call", async () => {
    fake = installFakeBridge();
    await setZoom(1.25);
    expect(fake.callsOf("builtin:zoom")[0].args).toEqual({ factor: 1.25 });
  });
});
