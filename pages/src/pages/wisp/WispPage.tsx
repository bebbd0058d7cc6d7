// The wisp page: a one-line hint beside the caret. Its content arrives with the "wisp" event.
export function WispPage() {
  return <main className="wisp" data-testid="wisp-root" />;
}
