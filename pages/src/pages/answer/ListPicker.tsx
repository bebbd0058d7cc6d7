// A choice from a short list, drawn in the page. WebKitGTK opens a native <select> as a light GTK menu
// window that takes the focus from the application underneath the card; this list opens inside the
// card instead, in the flow of the panel, so nothing is clipped and no window appears.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";

export interface PickerOption {
  value: string;
  label: string;
}

export interface ListPickerProps {
  options: PickerOption[];
  value: string;
  /** Called only when the user picks an option other than the current one. */
  onChange: (value: string) => void;
  /** For a <label htmlFor>. */
  id?: string;
  /** The name of the open list; the button takes its name from its label. */
  listLabel?: string;
  ariaDescribedBy?: string;
}

export function ListPicker(props: ListPickerProps) {
  const { options, value, onChange } = props;
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const listId = useId();
  const listRef = useRef<HTMLUListElement>(null);

  const selected = options.findIndex((o) => o.value === value);
  // A value the list does not hold (a legend whose folder is gone) still shows what it is.
  const shown = selected >= 0 ? options[selected].label : value || (options[0]?.label ?? "");
  const optionId = (i: number) => `${listId}-${i}`;

  const show = () => {
    if (options.length === 0) return;
    setActive(Math.max(selected, 0));
    setOpen(true);
  };

  const choose = (i: number) => {
    setOpen(false);
    const option = options[i];
    if (option && option.value !== value) onChange(option.value);
  };

  useEffect(() => {
    if (!open) return;
    const el = listRef.current?.children[active] as HTMLElement | undefined;
    // Not every engine the tests run in has scrollIntoView.
    el?.scrollIntoView?.({ block: "nearest" });
  }, [open, active]);

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    const last = options.length - 1;
    if (!open) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp" || e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        show();
      }
      return;
    }
    const moves: Record<string, number> = {
      ArrowDown: Math.min(active + 1, last),
      ArrowUp: Math.max(active - 1, 0),
      Home: 0,
      End: last,
      PageDown: last,
      PageUp: 0,
    };
    if (e.key in moves) {
      e.preventDefault();
      setActive(moves[e.key]);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      choose(active);
    } else if (e.key === "Escape") {
      // Handled here: the settings panel, which also closes on Escape, stays open.
      e.preventDefault();
      setOpen(false);
    } else if (e.key === "Tab") {
      setOpen(false);
    }
  };

  return (
    <div className="picker">
      <button
        type="button"
        id={props.id}
        className="picker-button"
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open ? optionId(active) : undefined}
        aria-describedby={props.ariaDescribedBy}
        title={shown}
        onClick={() => (open ? setOpen(false) : show())}
        onKeyDown={onKeyDown}
        onBlur={() => setOpen(false)}
      >
        <span className="picker-value">{shown}</span>
        <span className="picker-arrow" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && (
        <ul className="picker-list" role="listbox" id={listId} ref={listRef} aria-label={props.listLabel}>
          {options.map((option, i) => (
            <li
              key={option.value}
              id={optionId(i)}
              role="option"
              aria-selected={i === selected}
              className={i === active ? "picker-option active" : "picker-option"}
              title={option.label}
              // The button keeps the focus, so the list stays open until the click has chosen.
              onMouseDown={(e) => e.preventDefault()}
              onMouseEnter={() => setActive(i)}
              onClick={() => choose(i)}
            >
              {option.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
