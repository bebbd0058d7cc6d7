// The page side of the bridge to the native shell. Calls go up as JSON text through the WebKit message
// handler; replies and events come back as one JSON text handed to window.__lumenfold.receive. Every
// page talks to the shell through this module only, and tests swap the transport for a fake.
import type { ArgsOf, BareCommand, Command, ReplyOf } from "./commands";

/** Where outgoing calls go: one JSON text {id, cmd, args} per call. */
export interface Transport {
  post(message: string): void;
}

type Reply =
  | { kind: "reply"; id: number; ok: true; value?: unknown }
  | { kind: "reply"; id: number; ok: false; error?: unknown };

type EventMessage = { kind: "event"; event: string; payload?: unknown };

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: string) => void;
  timer: ReturnType<typeof setTimeout> | undefined;
}

/**
 * A call the back end never answers ends with an error after this long, so no button or panel waits
 * for ever. Far above the slowest command: the model commands can take a minute.
 */
export const CALL_LIMIT_MS = 120_000;
export const CALL_TIMED_OUT = "The app did not answer in time.";

/**
 * Commands the back end may rightly keep longer. A legend import waits up to 20 s for the relevance
 * gate and up to 180 s for the extraction, so its page limit lies beyond both: a failure shown while
 * the import still runs would invite a second import that adds the text twice. The source chooser
 * waits on the user for as long as they need, so it gets no page limit at all (null).
 */
export const IMPORT_LIMIT_MS = (20 + 180 + 40) * 1000;
const LONG_CALLS: Readonly<Partial<Record<Command, number | null>>> = {
  import_legend_file: IMPORT_LIMIT_MS,
  import_legend_folder: IMPORT_LIMIT_MS,
  pick_legend_source: null,
};

/** How long the page waits for a command's reply; null: until it comes. */
export function callLimitMs(cmd: Command): number | null {
  const limit = LONG_CALLS[cmd];
  return limit === undefined ? CALL_LIMIT_MS : limit;
}

interface Subscription {
  handlers: Set<(payload: unknown) => void>;
  /** Settles when the shell has accepted builtin:listen for this event. */
  ready: Promise<void>;
}

interface WebKitHost {
  webkit?: { messageHandlers?: { lumenfold?: { postMessage(message: string): void } } };
  __lumenfold?: { receive(message: string): void };
}

const host = globalThis as unknown as WebKitHost;

const webkitTransport: Transport = {
  post(message) {
    const handler = host.webkit?.messageHandlers?.lumenfold;
    if (!handler) throw new Error("The page is not running inside Lumenfold: no bridge to the app.");
    handler.postMessage(message);
  },
};

let transport: Transport = webkitTransport;
let nextId = 1;
const pending = new Map<number, Pending>();
const subscriptions = new Map<string, Subscription>();

/** Installs another transport (tests, the browser check); null restores the WebKit one. */
export function setTransport(next: Transport | null): void {
  transport = next ?? webkitTransport;
}

/** Forgets every pending call and every listener; for tests that start from a clean page. */
export function resetBridge(): void {
  for (const call of pending.values()) clearTimeout(call.timer);
  pending.clear();
  subscriptions.clear();
  nextId = 1;
}

/**
 * Calls a shell command by its name in the command map, which gives its arguments and its reply's type.
 * Rejects with the shell's error text.
 */
export function invoke<C extends BareCommand>(cmd: C, args?: ArgsOf<C>): Promise<ReplyOf<C>>;
export function invoke<C extends Command>(cmd: C, args: ArgsOf<C>): Promise<ReplyOf<C>>;
export function invoke(cmd: Command, args: object = {}): Promise<unknown> {
  const id = nextId++;
  return new Promise<unknown>((resolve, reject) => {
    const limit = callLimitMs(cmd);
    const timer =
      limit === null
        ? undefined
        : setTimeout(() => {
            if (pending.delete(id)) reject(CALL_TIMED_OUT);
          }, limit);
    pending.set(id, { resolve, reject, timer });
    try {
      transport.post(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      clearTimeout(timer);
      pending.delete(id);
      reject(errorText(e));
    }
  });
}

/**
 * Subscribes to a shell event. The shell only delivers events a page has asked for, so the first
 * handler of a name sends builtin:listen and the last one to leave sends builtin:unlisten.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const h = handler as (payload: unknown) => void;
  let sub = subscriptions.get(event);
  if (!sub) {
    const created: Subscription = { handlers: new Set(), ready: Promise.resolve() };
    created.ready = invoke("builtin:listen", { event }).then(
      () => undefined,
      (e: unknown) => {
        if (subscriptions.get(event) === created) subscriptions.delete(event);
        throw e;
      },
    );
    subscriptions.set(event, created);
    sub = created;
  }
  sub.handlers.add(h);
  try {
    await sub.ready;
  } catch (e) {
    sub.handlers.delete(h);
    throw e;
  }
  const owner = sub;
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    owner.handlers.delete(h);
    if (owner.handlers.size === 0 && subscriptions.get(event) === owner) {
      subscriptions.delete(event);
      invoke("builtin:unlisten", { event }).catch(() => {
        // The page no longer cares about this event; a refused unlisten changes nothing it shows.
      });
    }
  };
}

/** Sets the web view's zoom factor. */
export function setZoom(factor: number): Promise<void> {
  return invoke("builtin:zoom", { factor }).then(() => undefined);
}

/** Entry point for the shell: one JSON text, either a reply or an event. */
export function receive(message: string): void {
  let parsed: unknown;
  try {
    parsed = JSON.parse(message);
  } catch {
    console.warn("bridge: ignored a message that is not JSON");
    return;
  }
  if (!parsed || typeof parsed !== "object") return;
  const m = parsed as Partial<Reply> & Partial<EventMessage>;
  if (m.kind === "reply" && typeof m.id === "number") {
    const call = pending.get(m.id);
    if (!call) return;
    clearTimeout(call.timer);
    pending.delete(m.id);
    if (m.ok === true) call.resolve((m as { value?: unknown }).value ?? null);
    else call.reject(errorText((m as { error?: unknown }).error ?? "The app refused the request."));
  } else if (m.kind === "event" && typeof m.event === "string") {
    const sub = subscriptions.get(m.event);
    if (!sub) return;
    for (const handler of [...sub.handlers]) {
      try {
        handler(m.payload ?? null);
      } catch (e) {
        // One faulty handler must not keep the event from the others.
        console.error(`bridge: handler for "${m.event}" failed`, e);
      }
    }
  }
}

/** The text to show for a rejected call or a caught error. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

host.__lumenfold = { receive };
