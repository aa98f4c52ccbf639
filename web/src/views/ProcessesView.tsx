import { useCallback, useEffect, useRef, useState } from "react";
import { RefreshCw, X } from "lucide-react";
import { processBridge, type ProcessInfo } from "../lib/desktopBridge";
import { classNames } from "../lib/classNames";
import { failureText } from "../lib/failureText";
import { MachineText } from "../components/MachineText";
import { formatCpu, formatKb } from "../lib/format";
import { filterProcesses } from "../lib/processes";

const REFRESH_MS = 3000;

export function ProcessesView() {
  const [processes, setProcesses] = useState<ProcessInfo[]>([]);
  const [filter, setFilter] = useState("");
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selfPid, setSelfPid] = useState<number | null>(null);
  const mounted = useRef(true);

  const refreshProcesses = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const list = await processBridge.list();
      if (mounted.current) setProcesses(list);
    } catch (e) {
      if (mounted.current) setError(failureText(e));
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void refreshProcesses();
    processBridge.self().then(
      (pid) => {
        if (mounted.current) setSelfPid(pid);
      },
      () => {},
    );
    const timer = setInterval(() => void refreshProcesses(), REFRESH_MS);
    return () => {
      mounted.current = false;
      clearInterval(timer);
    };
  }, [refreshProcesses]);

  const endProcess = async (pid: number) => {
    if (selfPid !== null && pid === selfPid) {
      alert("Не убиваем сами себя.");
      return;
    }
    if (!confirm(`Убить процесс ${pid} (SIGTERM)?`)) return;
    try {
      await processBridge.kill(pid, false);
    } catch (e) {
      alert("Не получилось: " + failureText(e));
      return;
    }
    if (mounted.current) void refreshProcesses();
  };

  const shown = filterProcesses(processes, filter);

  return (
    <div className="flex h-full min-h-0 flex-1 flex-col">
      <div className="flex items-center gap-2 border-b border-border/60 px-3 py-2">
        <button
          type="button"
          title="Обновить"
          onClick={() => void refreshProcesses()}
          className="rounded-md p-1.5 text-muted transition-colors hover:bg-surface hover:text-fg"
        >
          <RefreshCw size={16} className={classNames(loading && "animate-spin")} />
        </button>
        <input
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          placeholder="фильтр (имя, pid, cmd)…"
          spellCheck={false}
          className="min-w-0 flex-1 rounded-md border border-border/60 bg-surface px-3 py-1.5 text-sm text-fg outline-none placeholder:text-muted/70 focus:border-accent"
        />
        <span className="shrink-0 text-xs text-muted">
          {shown.length} / {processes.length}
        </span>
      </div>
      {error !== null && <div className="bg-danger/10 px-3 py-2 text-xs text-danger">{error}</div>}
      <div className="min-h-0 flex-1 overflow-auto">
        <table className="w-full table-fixed border-collapse text-xs">
          <thead className="sticky top-0 z-10 bg-surface/95 text-left text-muted backdrop-blur">
            <tr>
              <th className="w-16 py-2 pl-3 font-medium">PID</th>
              <th className="px-3 py-2 font-medium">Name</th>
              <th className="w-20 px-3 py-2 font-medium">CPU</th>
              <th className="w-24 px-3 py-2 font-medium">Mem</th>
              <th className="w-16 px-3 py-2 font-medium">Status</th>
              <th className="w-20 px-3 py-2" />
            </tr>
          </thead>
          <tbody>
            {shown.map((p) => (
              <tr key={p.pid} className="border-b border-border/40 transition-colors hover:bg-surface/60">
                <td className="whitespace-nowrap py-1.5 pl-3 font-mono">
                  {p.pid}
                  {p.pid === selfPid && <span className="ml-0.5 text-[9px] text-accent">self</span>}
                </td>
                <td className="px-3 py-1.5">
                  <div className="max-w-md truncate font-medium">
                    <MachineText text={p.name} />
                  </div>
                  {p.cmd.length > 0 && (
                    <div className="max-w-md truncate text-[10px] text-muted">
                      <MachineText text={p.cmd.join(" ")} />
                    </div>
                  )}
                </td>
                <td className="px-3 py-1.5 font-mono">{formatCpu(p.cpu)}</td>
                <td className="px-3 py-1.5 font-mono">{formatKb(p.mem_kb)}</td>
                <td className="px-3 py-1.5 text-muted">{p.status}</td>
                <td className="px-3 py-1.5 text-right">
                  <button
                    type="button"
                    title="SIGTERM"
                    onClick={() => void endProcess(p.pid)}
                    className="rounded p-1 text-danger/70 transition-colors hover:text-danger"
                  >
                    <X size={14} />
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
