// The wisp page: the rest of a code suggestion in grey at the caret of the focused editor, or a short
// notice bubble. It draws the last "wisp" event and reports its content's size so the window can fit it.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { invoke, listen } from "../../lib/bridge";
import { shortcutSigns, useI18n } from "../../lib/i18n";
import { INITIAL_WISP, readWispPayload, type WispPayload } from "./wispPayload";

/** How long the text stays dimmed after the user typed a character of the suggestion. */
export const SHRINK_DIM_MS = 160;

export function WispPage() {
  const { t } = useI18n();
  const [wisp, setWisp] = useState<WispPayload>(INITIAL_WISP);
  const [dim, setDim] = useState(false);
  const previousLength = useRef(0);
  const wasVisible = useRef(false);
  const dimTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const layerRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let mounted = true;
    let stop: (() => void) | null = null;
    const timers = dimTimers.current;

    listen<unknown>("wisp", (payload) => {
      if (!mounted) return;
      const next = readWispPayload(payload);
      setWisp(next);
      // String lengths are UTF-16 code units, which is what a shrink is measured in.
      if (next.remaining.length < previousLength.current) {
        setDim(true);
        // Every shrink has its own timer: a burst of typing lifts the dim 160 ms after its first key.
        const timer = setTimeout(() => {
          timers.delete(timer);
          setDim(false);
        }, SHRINK_DIM_MS);
        timers.add(timer);
      }
      previousLength.current = next.remaining.length;
    }).then(
      (unlisten) => (mounted ? (stop = unlisten) : unlisten()),
      () => {
        // Without the subscription the wisp stays empty; the window shows nothing.
      },
    );

    return () => {
      mounted = false;
      stop?.();
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  const { visible, remaining, hint } = wisp;

  // Layout effect: the scroll and the size are settled before the frame is painted. The window is
  // fitted to what the layer holds, not to the layer, which fills whatever window it is given.
  useLayoutEffect(() => {
    const layer = layerRef.current;
    const turnedVisible = visible && !wasVisible.current;
    wasVisible.current = visible;
    if (!visible || !layer) return;
    if (turnedVisible) layer.scrollTop = 0;
    const content = layer.firstElementChild as HTMLElement | null;
    const box = content?.getBoundingClientRect();
    const style = content ? getComputedStyle(content) : null;
    invoke("wisp_resize", {
      height: Math.ceil(content?.scrollHeight ?? layer.scrollHeight),
      width: Math.ceil(Math.max(box?.width ?? 0, content?.scrollWidth ?? 0)),
      radius: parseFloat(style?.borderTopLeftRadius ?? "") || 0,
      background: style?.backgroundColor ?? "",
    }).catch(() => {
      // The window keeps its size; the text is still drawn, scrolled if it does not fit.
    });
  }, [visible, remaining, hint]);

  if (!visible) return null;

  let content;
  if (hint !== null) {
    content = <div className="wisp-hint">{shortcutSigns(hint)}</div>;
  } else {
    const loading = remaining === "";
    const classes = ["wisp-text"];
    if (dim) classes.push("wisp-shrank");
    if (loading) classes.push("wisp-loading");
    content = (
      <pre
        className={classes.join(" ")}
        style={{
          fontSize: `${wisp.fontSize}px`,
          lineHeight: `${wisp.lineHeight}px`,
          fontFamily: wisp.fontFamily,
        }}
      >
        {loading && wisp.typed === "" ? t("wisp.loading") : remaining}
      </pre>
    );
  }

  return (
    <div className="wisp-layer" ref={layerRef}>
      {content}
    </div>
  );
}
