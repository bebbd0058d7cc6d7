// The diagnostics page: recording switches, the log tail and the problem report.
export function DiagPage() {
  return <main className="diag" data-testid="diag-root" />;
}
