// The answer page: status, transcript, the detected question and the streamed answer.
export function AnswerPage() {
  return <main className="answer" data-testid="answer-root" />;
}
