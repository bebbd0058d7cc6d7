// The accent colour as a row of swatches drawn in the page. WebKitGTK answers <input type=color> with a
// separate, light "Select Color" window that takes the focus from the interview; a swatch never opens one.
import type { KeyboardEvent } from "react";

/** The colours offered, the stylesheet's default first; all readable on the card's dark surface. */
export const ACCENT_SWATCHES = ["#7fd1b9", "#8ab4f8", "#c3a6ff", "#f28b82", "#e6c07a", "#a8d672", "#f4a6d0"] as const;

const HEX_COLOUR = /^#[0-9a-fA-F]{6}$/;

export interface SwatchesProps {
  value: string;
  onChange: (colour: string) => void;
  /** The id of the element that names the group. */
  labelledBy: string;
}

export function Swatches({ value, onChange, labelledBy }: SwatchesProps) {
  const current = value.toLowerCase();
  // A stored colour that is none of the swatches stays visible and chosen, rather than silently lost.
  const colours: string[] = [...ACCENT_SWATCHES];
  if (HEX_COLOUR.test(current) && !colours.includes(current)) colours.unshift(current);
  const checked = colours.indexOf(current);
  const focusable = checked >= 0 ? checked : 0;

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>, i: number) => {
    const step = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
    if (step === 0) return;
    e.preventDefault();
    const next = (i + step + colours.length) % colours.length;
    const group = e.currentTarget.parentElement;
    (group?.children[next] as HTMLElement | undefined)?.focus();
    onChange(colours[next]);
  };

  return (
    <div className="swatches" role="radiogroup" aria-labelledby={labelledBy}>
      {colours.map((colour, i) => (
        <div
          key={colour}
          className="swatch"
          role="radio"
          aria-checked={i === checked}
          aria-label={colour}
          title={colour}
          tabIndex={i === focusable ? 0 : -1}
          style={{ background: colour }}
          onClick={() => i !== checked && onChange(colour)}
          onKeyDown={(e) => {
            if ((e.key === " " || e.key === "Enter") && i !== checked) {
              e.preventDefault();
              onChange(colour);
            } else onKeyDown(e, i);
          }}
        />
      ))}
    </div>
  );
}
