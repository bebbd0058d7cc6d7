// The wisp page: a one-line hint beside the caret. Its content arrives with the "wisp" event.
// Importing the bridge installs window.__lumenfold, through which the shell answers this page.
import "../../lib/bridge";

export function WispPage() {
  return <main className="wisp" data-testid="wisp-root" />;
}
