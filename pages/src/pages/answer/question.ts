// A long question shown on the card: the ask sits at its end, so the end is kept and the start gives way
// to an ellipsis, cut at a word.
export const QUESTION_TAIL = 140;

export function questionTail(text: string, max = QUESTION_TAIL): string {
  const chars = [...text];
  if (chars.length <= max) return text;
  let tail = chars.slice(-max).join("");
  // Start at the next word unless that loses too much of the tail (a very long word).
  const space = tail.search(/\s/);
  if (space >= 0 && space < max / 4) tail = tail.slice(space);
  return `…${tail.trimStart()}`;
}
