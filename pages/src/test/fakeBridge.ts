// A stand-in for the native shell: it answers commands from a table of handlers and pushes events the
// way the shell does, as JSON text through receive(), and only to events the page has listened to.
import { receive, resetBridge, setTransport } from "../lib/bridge";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeBridge {
  /** Every call the page made, in order, builtins included. */
  calls: Call[];
  handlers: Map<string, Handler>;
  /** Events the page currently listens to. */
  listening: Set<string>;
  on(cmd: string, handler: Handler): FakeBridge;
  /** Sends an event to the page; returns false when the page does not listen to it. */
  emit(event: string, payload: unknown): boolean;
  callsOf(cmd: string): Call[];
  uninstall(): void;
}

/**
 * Installs a fake shell. A command without a handler gets an error reply, as the real dispatcher
 * answers an unknown command; a handler that throws sends its message as the error text.
 */
export function installFakeBridge(initial: Record<string, Handler> = {}): FakeBridge {
  resetBridge();
  const fake: FakeBridge = {
    calls: [],
    handlers: new Map(Object.entries(initial)),
    listening: new Set(),
    on(cmd, handler) {
      fake.handlers.set(cmd, handler);
      return fake;
    },
    emit(event, payload) {
      if (!fake.listening.has(event)) return false;
      receive(JSON.stringify({ kind: "event", event, payload }));
      return true;
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd);
    },
    uninstall() {
      setTransport(null);
      resetBridge();
    },
  };

  const reply = (id: number, body: Record<string, unknown>) =>
    receive(JSON.stringify({ kind: "reply", id, ...body }));

  setTransport({
    post(message) {
      const call = JSON.parse(message) as Call;
      fake.calls.push(call);
      // Replies arrive later than the call, as they do from the shell.
      void Promise.resolve().then(async () => {
        const event = typeof call.args.event === "string" ? call.args.event : "";
        if (call.cmd === "builtin:listen" && !fake.handlers.has(call.cmd)) {
          fake.listening.add(event);
          return reply(call.id, { ok: true, value: null });
        }
        if (call.cmd === "builtin:unlisten" && !fake.handlers.has(call.cmd)) {
          fake.listening.delete(event);
          return reply(call.id, { ok: true, value: null });
        }
        if (call.cmd === "builtin:zoom" && !fake.handlers.has(call.cmd)) {
          return reply(call.id, { ok: true, value: null });
        }
        const handler = fake.handlers.get(call.cmd);
        if (!handler) return reply(call.id, { ok: false, error: `unknown command: ${call.cmd}` });
        try {
          const value = await handler(call.args);
          reply(call.id, { ok: true, value: value ?? null });
        } catch (e) {
          reply(call.id, { ok: false, error: e instanceof Error ? e.message : String(e) });
        }
      });
    },
  });
  return fake;
}
