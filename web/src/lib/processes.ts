import type { ProcessInfo } from "./desktopBridge";

// The filter is lower-cased but not trimmed: a single blank finds command lines with arguments.
export function filterProcesses(processes: ProcessInfo[], filter: string): ProcessInfo[] {
  const f = filter.toLowerCase();
  if (!f) return processes;
  return processes.filter(
    (p) => p.name.toLowerCase().includes(f) || String(p.pid).includes(f) || p.cmd.join(" ").toLowerCase().includes(f),
  );
}
