import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ChevronLeft, File, Folder, House, RefreshCw } from "lucide-react";
import { fsBridge, type FileEntry, type FileStat } from "../lib/desktopBridge";
import { classNames } from "../lib/classNames";
import { failureText } from "../lib/failureText";
import { formatBytes } from "../lib/format";
import { isPreviewable, parentPath, previewText } from "../lib/files";
import { showControls } from "../lib/bidi";
import { MachineText } from "../components/MachineText";
import { VirtualRows } from "../components/VirtualRows";
import { useMeasure } from "../lib/useMeasure";

const BINARY_NOTE = "[бинарный файл — превью не показано]";
// Every row of the listing is this high, so a listing of any length draws only the rows in view.
const ROW_HEIGHT = 32;

function HeaderButton(props: { title: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      title={props.title}
      onClick={props.onClick}
      className="rounded-md p-1.5 text-muted transition-colors hover:bg-surface hover:text-fg"
    >
      {props.children}
    </button>
  );
}

export function FilesView() {
  const [pathField, setPathField] = useState("");
  const [entries, setEntries] = useState<FileEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [selected, setSelected] = useState<FileEntry | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [status, setStatus] = useState<FileStat | null>(null);

  // Only the listing asked for last is applied, and only the last opened file's answers.
  const listing = useRef(0);
  const opening = useRef(0);
  const mounted = useRef(true);
  const errorBar = useRef<HTMLDivElement>(null);
  const [barHeight, setBarHeight] = useState(0);

  // The rows make room for the error bar by scrolling, not by moving.
  useMeasure(errorBar, (bar) => setBarHeight(bar.offsetHeight), error);
  if (error === null && barHeight !== 0) setBarHeight(0);

  const loadDirectory = useCallback(async (path: string) => {
    const ticket = ++listing.current;
    setLoading(true);
    setError(null);
    try {
      const result = await fsBridge.list(path);
      if (!mounted.current || ticket !== listing.current) return;
      setEntries(result);
      setPathField(path);
    } catch (e) {
      if (!mounted.current || ticket !== listing.current) return;
      setError(failureText(e));
    } finally {
      if (mounted.current && ticket === listing.current) setLoading(false);
    }
  }, []);

  const goHome = useCallback(async () => {
    let home: string;
    try {
      home = await fsBridge.home();
    } catch (e) {
      if (mounted.current) setError(failureText(e));
      return;
    }
    if (mounted.current) await loadDirectory(home);
  }, [loadDirectory]);

  useEffect(() => {
    mounted.current = true;
    void goHome();
    return () => {
      mounted.current = false;
    };
  }, [goHome]);

  const goUp = () => {
    if (!pathField) return;
    void loadDirectory(parentPath(pathField));
  };

  const openEntry = async (entry: FileEntry) => {
    if (entry.is_dir) {
      void loadDirectory(entry.path);
      return;
    }
    const ticket = ++opening.current;
    const current = () => mounted.current && ticket === opening.current;
    setSelected(entry);
    setPreview(null);
    setStatus(null);
    try {
      const stat = await fsBridge.stat(entry.path);
      if (!current()) return;
      setStatus(stat);
      if (!isPreviewable(entry.name, stat.size)) return;
      const text = await fsBridge.readText(entry.path);
      if (!current()) return;
      setPreview(previewText(text));
    } catch (e) {
      if (current()) setError(failureText(e));
    }
  };

  return (
    <div className="flex h-full min-h-0 flex-1">
      <div className="flex w-1/2 min-w-0 flex-col border-r border-border/60">
        <div className="flex items-center gap-1 border-b border-border/60 px-2 py-2">
          <HeaderButton title="Вверх" onClick={goUp}>
            <ChevronLeft size={16} />
          </HeaderButton>
          <HeaderButton title="Домой" onClick={() => void goHome()}>
            <House size={16} />
          </HeaderButton>
          <HeaderButton title="Обновить" onClick={() => void loadDirectory(pathField)}>
            <RefreshCw size={16} className={classNames(loading && "animate-spin")} />
          </HeaderButton>
          <input
            value={pathField}
            onChange={(e) => setPathField(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void loadDirectory(pathField);
            }}
            spellCheck={false}
            aria-label="path"
            className="ml-1 min-w-0 flex-1 rounded-md border border-border/60 bg-surface px-2 py-1.5 font-mono text-xs text-fg outline-none focus:border-accent"
          />
        </div>
        <div className="relative flex min-h-0 flex-1 flex-col">
          {/* Over the rows, not above them: a bar that appears never moves a row under the pointer. */}
          {error !== null && (
            <div ref={errorBar} className="absolute inset-x-0 top-0 z-10 bg-bg">
              <div className="bg-danger/10 px-3 py-2 text-xs text-danger">{error}</div>
            </div>
          )}
          <VirtualRows
            testId="file-list"
            className="min-h-0 flex-1 overflow-auto"
            count={entries.length}
            rowHeight={ROW_HEIGHT}
            padding={4}
            topInset={barHeight}
            row={(i, style) => {
              const entry = entries[i];
              return (
                // Two names can read alike once unreadable characters are replaced: keys by position.
                <button
                  key={i}
                  type="button"
                  data-testid="file-row"
                  data-index={i}
                  style={style}
                  onClick={() => void openEntry(entry)}
                  className={classNames(
                    "flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm transition-colors",
                    selected?.path === entry.path ? "bg-accent/10 text-accent" : "hover:bg-surface/60",
                  )}
                >
                  {entry.is_dir ? (
                    <Folder size={16} className="shrink-0 text-accent/70" />
                  ) : (
                    <File size={16} className="shrink-0 text-muted" />
                  )}
                  <span className="min-w-0 flex-1 truncate">
                    <MachineText text={entry.name} />
                  </span>
                  {entry.is_file && (
                    <span className="shrink-0 text-[10px] text-muted">{formatBytes(entry.size)}</span>
                  )}
                </button>
              );
            }}
          >
            {!loading && entries.length === 0 && error === null && (
              <div className="px-3 py-6 text-center text-xs text-muted">пусто</div>
            )}
          </VirtualRows>
        </div>
      </div>
      <div className="flex min-w-0 flex-1 flex-col">
        {selected ? (
          <>
            <div className="border-b border-border/60 px-4 py-2">
              <div className="truncate font-mono text-xs text-fg" title={showControls(selected.path)}>
                <MachineText text={selected.path} />
              </div>
              {status && (
                <div className="mt-0.5 flex gap-3 text-[11px] text-muted">
                  <span>{formatBytes(status.size)}</span>
                  {status.modified_ms !== null && <span>{new Date(status.modified_ms).toLocaleString()}</span>}
                  {status.readonly && <span className="text-danger">read-only</span>}
                </div>
              )}
            </div>
            <pre className="allow-select min-h-0 flex-1 overflow-auto whitespace-pre-wrap break-words p-4 font-mono text-xs text-fg">
              {preview ?? (selected.is_file ? BINARY_NOTE : "")}
            </pre>
          </>
        ) : (
          <div className="flex flex-1 items-center justify-center text-sm text-muted">
            Выбери файл слева для предпросмотра
          </div>
        )}
      </div>
    </div>
  );
}
