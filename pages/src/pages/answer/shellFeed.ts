// The page's subscriptions to the shell: events it listens to and the replies of its start-up calls,
// handed to the page's own handlers while it is mounted. Nothing that arrives after unmount reaches a
// handler, and every subscription ends with the page.
import { useEffect, useRef } from "react";
import { invoke, listen } from "../../lib/bridge";
import type { BareCommand, ReplyOf } from "../../lib/commands";

export interface ShellFeed {
  /** Listens to an event; without the subscription the page simply keeps its last state. */
  on<T>(event: string, handler: (payload: T) => void): void;
  /** Calls a command once; a failed start-up call leaves the initial value. */
  call<C extends BareCommand>(cmd: C, use: (value: ReplyOf<C>) => void): void;
}

/**
 * Runs `wire` once at mount: it names each event and start-up call in the order the shell receives
 * them. The handlers it hands in are kept for the page's life, so they must be stable: state setters,
 * dispatchers and callbacks without changing dependencies.
 */
export function useShellFeed(wire: (feed: ShellFeed) => void): void {
  const wireAtMount = useRef(wire);
  useEffect(() => {
    let mounted = true;
    const stops: (() => void)[] = [];
    wireAtMount.current({
      on(event, handler) {
        listen(event, (payload: Parameters<typeof handler>[0]) => {
          if (mounted) handler(payload);
        }).then(
          (stop) => (mounted ? stops.push(stop) : stop()),
          () => {},
        );
      },
      call(cmd, use) {
        invoke(cmd).then(
          (value) => {
            if (mounted) use(value);
          },
          () => {},
        );
      },
    });
    return () => {
      mounted = false;
      for (const stop of stops) stop();
    };
  }, []);
}

/** True from mount to unmount: a reply that comes later must change nothing. */
export function useAlive(): { readonly current: boolean } {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
