// The diagnostics page: recording switches, the log tail and the problem report.
// Importing the bridge installs window.__lumenfold, through which the shell answers this page.
import "../../lib/bridge";

export function DiagPage() {
  return <main className="diag" data-testid="diag-root" />;
}
