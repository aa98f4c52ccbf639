import { useEffect, useRef, useState } from "react";
import { CircleCheck, CircleX, LoaderCircle, LogIn, LogOut, RefreshCw, TriangleAlert } from "lucide-react";
import { classNames } from "../lib/classNames";
import { invoke, type RuntimeState } from "../lib/desktopBridge";
import { useRuntimeStatus } from "../lib/useRuntimeStatus";

export const stateLabels: Record<RuntimeState, string> = {
  idle: "не подключен",
  connecting: "подключаемся…",
  connected: "подключен",
  disconnected: "разрыв связи",
  failed: "ошибка входа",
};

export const stateColors: Record<RuntimeState, string> = {
  idle: "text-muted",
  connecting: "text-accent",
  connected: "text-success",
  disconnected: "text-danger",
  failed: "text-danger",
};

export function RuntimeStatusIcon({ state }: { state: RuntimeState }) {
  switch (state) {
    case "connecting":
      return <LoaderCircle size={18} className="shrink-0 animate-spin text-accent" />;
    case "connected":
      return <CircleCheck size={18} className="shrink-0 text-success" />;
    case "disconnected":
      return <CircleX size={18} className="shrink-0 text-danger" />;
    case "failed":
      return <TriangleAlert size={18} className="shrink-0 text-danger" />;
    default:
      return <CircleX size={18} className="shrink-0 text-muted" />;
  }
}

function known(state: unknown): state is RuntimeState {
  return typeof state === "string" && Object.prototype.hasOwnProperty.call(stateLabels, state);
}

export function SettingsView() {
  // null until runtime_has_token has answered: neither form shows before then.
  const [hasToken, setHasToken] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const status = useRuntimeStatus(true, {
    answered: async (_, following) => {
      const token = await invoke<boolean>("runtime_has_token");
      if (following()) setHasToken(token === true);
    },
    failed: (failure, following) => {
      if (!following()) return;
      setError(String(failure));
      setHasToken(false);
    },
  });

  // Runs one command with the buttons disabled; its failure is shown as its text.
  const run = async (command: string, done?: () => void) => {
    setBusy(true);
    try {
      await invoke(command);
      if (live.current) done?.();
    } catch (failure) {
      if (live.current) setError(String(failure));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const signIn = () => {
    setError(null);
    void run("runtime_login", () => setHasToken(true));
  };
  const reconnect = () => void run("runtime_reconnect");
  const signOut = () => {
    if (!window.confirm("Выйти и отключить приложение от аккаунта?")) return;
    void run("runtime_clear_token", () => setHasToken(false));
  };

  const state: RuntimeState = known(status?.state) ? status.state : "idle";
  const detail = status?.email || status?.message || "";

  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto max-w-2xl space-y-5 p-6">
        <div>
          <h1 className="text-2xl font-semibold">Настройки</h1>
          <p className="mt-1 text-sm text-muted">
            Подключи приложение к аккаунту VELMORA, чтобы агент в чате мог работать с твоими файлами, шеллом и
            процессами прямо на этом компьютере.
          </p>
        </div>

        <div className="flex items-center gap-3 rounded-xl border border-border/60 bg-surface/40 p-4">
          <RuntimeStatusIcon state={state} />
          <div data-testid="runtime-state" className="min-w-0 flex-1">
            <div className={classNames("font-medium", stateColors[state])}>{stateLabels[state]}</div>
            {detail && <div className="truncate text-xs text-muted">{detail}</div>}
          </div>
          {hasToken && (
            <button
              type="button"
              title="Переподключиться"
              disabled={busy}
              onClick={reconnect}
              className="shrink-0 rounded-md p-1.5 text-muted transition-colors hover:bg-surface hover:text-fg disabled:opacity-50"
            >
              <RefreshCw size={12} className={classNames(busy && "animate-spin")} />
            </button>
          )}
        </div>

        {hasToken === null ? (
          // As high as the signed-in card, which a connected link is most likely to show.
          <div
            data-testid="account-pending"
            aria-busy="true"
            className="rounded-xl border border-border/60 bg-surface/40 p-4"
          >
            <div className="h-[30px]" />
          </div>
        ) : hasToken ? (
          <div
            key="signed-in"
            className="flex items-center justify-between gap-3 rounded-xl border border-border/60 bg-surface/40 p-4">
            <div className="flex items-center gap-2 text-sm text-success">
              <CircleCheck className="h-4 w-4 shrink-0" />
              <span>{" Аккаунт подключён"}</span>
            </div>
            <button
              type="button"
              disabled={busy}
              onClick={signOut}
              className="flex shrink-0 items-center gap-1.5 rounded-lg border border-danger/30 px-3 py-1.5 text-xs text-danger transition-colors hover:bg-danger/10 disabled:opacity-50"
            >
              <LogOut className="h-3.5 w-3.5" />
              <span>{" Выйти"}</span>
            </button>
          </div>
        ) : (
          // Its own element, so the "Войти" button never turns into the "Выйти" one through a fade.
          <div key="signed-out" className="rounded-xl border border-border/60 bg-surface/40 p-5 text-center">
            <p className="mb-4 text-sm text-muted">
              Нажми «Войти» — откроется браузер со страницей входа VELMORA. После входа приложение подключится
              автоматически.
            </p>
            <button
              type="button"
              disabled={busy}
              onClick={signIn}
              className={classNames(
                "inline-flex items-center gap-2 rounded-lg px-4 py-2 text-sm font-medium transition-colors",
                busy ? "cursor-wait bg-surface text-muted" : "bg-accent text-white hover:bg-accent/90",
              )}
            >
              {busy ? <LoaderCircle className="h-4 w-4 animate-spin" /> : <LogIn className="h-4 w-4" />}
              {busy ? "Ожидаем вход в браузере…" : "Войти"}
            </button>
          </div>
        )}

        {error && (
          <div role="alert" className="rounded-lg border border-danger/20 bg-danger/10 px-3 py-2 text-xs text-danger">
            {error}
          </div>
        )}

        <div className="border-t border-border/30 pt-4 text-xs text-muted">{`VELMORA Desktop · v${__APP_VERSION__}`}</div>
      </div>
    </div>
  );
}
