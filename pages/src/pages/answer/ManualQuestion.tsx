// The typed question: the back end opens the field with the "manual" event (the card has then taken
// the keyboard), the page sends the question and gives the keyboard back to the application beneath.
import { useCallback, useEffect, useRef, useState, type Dispatch, type KeyboardEvent } from "react";
import { invoke } from "../../lib/bridge";
import { isObject } from "../../lib/guards";
import type { TKey } from "../../lib/i18n";
import type { AnswerAction } from "./answerState";

const MANUAL_FOCUS_MS = 60;

export interface ManualQuestion {
  /** The field shows. */
  active: boolean;
  text: string;
  setText: (text: string) => void;
  /** The field's element as it mounts and unmounts: a focus that came due before it mounted waits for it. */
  inputRef: (input: HTMLInputElement | null) => void;
  /** The "manual" event: the field opens (and takes the focus a moment later) or closes. */
  take: (payload: { active?: boolean }) => void;
  /** A new chat empties the field. */
  clear: () => void;
  submit: () => Promise<void>;
  onKey: (e: KeyboardEvent<HTMLInputElement>) => void;
}

const leave = () => invoke("set_answer_interactive", { active: false }).catch(() => {});

/** `alive` tells whether the page is still mounted; `dispatch` shows the typed question as asked. */
export function useManualQuestion(alive: { current: boolean }, dispatch: Dispatch<AnswerAction>): ManualQuestion {
  const [active, setActive] = useState(false);
  const [text, setText] = useState("");
  const field = useRef<HTMLInputElement | null>(null);
  const focusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const focusDue = useRef(false);

  const take = useCallback((p: { active?: boolean }) => {
    const on = isObject(p) && p.active === true;
    setActive(on);
    if (focusTimer.current !== null) clearTimeout(focusTimer.current);
    focusDue.current = false;
    focusTimer.current = on
      ? setTimeout(() => {
          focusTimer.current = null;
          // A busy page may run the timer before it has drawn the form: the field then takes the
          // focus as it mounts, or the keyboard would stay with a card that has nothing to type into.
          if (field.current) field.current.focus();
          else focusDue.current = true;
        }, MANUAL_FOCUS_MS)
      : null;
  }, []);

  const inputRef = useCallback((input: HTMLInputElement | null) => {
    field.current = input;
    if (input && focusDue.current) {
      focusDue.current = false;
      input.focus();
    }
  }, []);

  const clear = useCallback(() => setText(""), []);

  useEffect(
    () => () => {
      if (focusTimer.current !== null) clearTimeout(focusTimer.current);
      focusTimer.current = null;
    },
    [],
  );

  const submit = async () => {
    const question = text.trim();
    if (!question) return;
    setText("");
    dispatch({ type: "ask", text: question });
    await invoke("ask_manual", { question }).catch(() => {});
    await leave();
    if (alive.current) setActive(false);
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    focusDue.current = false;
    setActive(false);
    void leave();
  };

  return { active, text, setText, inputRef, take, clear, submit, onKey };
}

export function ManualForm({ t, manual }: { t: (key: TKey) => string; manual: ManualQuestion }) {
  return (
    <form
      className="manual-form"
      onSubmit={(e) => {
        e.preventDefault();
        void manual.submit();
      }}
    >
      <input
        ref={manual.inputRef}
        type="text"
        value={manual.text}
        placeholder={t("manual.placeholder")}
        aria-label={t("manual.placeholder")}
        spellCheck={false}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        onChange={(e) => manual.setText(e.target.value)}
        onKeyDown={manual.onKey}
      />
      <button type="submit">{t("manual.send")}</button>
    </form>
  );
}
