import { useState, type ComponentType } from "react";
import { Activity, FolderTree, LogOut, MessageSquare, Settings, SquareTerminal, type LucideIcon } from "lucide-react";
import { classNames } from "../lib/classNames";
import { hasDesktopBridge } from "../lib/desktopBridge";
import { useRuntimeStatus } from "../lib/useRuntimeStatus";
import { ChatView } from "../chat/ChatView";
import { FilesView } from "../views/FilesView";
import { ProcessesView } from "../views/ProcessesView";
import { SettingsView } from "../views/SettingsView";
import { TerminalView } from "../views/TerminalView";
import { useAuth } from "./AuthProvider";
import { LoginScreen } from "./LoginScreen";

export type TabId = "chat" | "files" | "terminal" | "processes" | "settings";

export interface Tab {
  id: TabId;
  label: string;
  icon: LucideIcon;
  Body: ComponentType;
}

export const tabs: Tab[] = [
  { id: "chat", label: "Чат", icon: MessageSquare, Body: ChatView },
  { id: "files", label: "Файлы", icon: FolderTree, Body: FilesView },
  { id: "terminal", label: "Терминал", icon: SquareTerminal, Body: TerminalView },
  { id: "processes", label: "Процессы", icon: Activity, Body: ProcessesView },
  { id: "settings", label: "Настройки", icon: Settings, Body: SettingsView },
];

interface SidebarStatus {
  dot: string;
  tooltip: string;
  footer: string;
}

// The runtime link's state as the sidebar shows it; every state not named here reads as off.
export function sidebarStatus(state: string): SidebarStatus {
  switch (state) {
    case "connected":
      return { dot: "bg-success", tooltip: "Runtime connected — агент видит твой ПК", footer: "tool-loop active" };
    case "connecting":
      return { dot: "bg-accent animate-pulse", tooltip: "Подключаемся…", footer: "native" };
    case "failed":
      return { dot: "bg-danger", tooltip: "Auth failed — проверь токен в Настройках", footer: "native" };
    default:
      return {
        dot: "bg-muted/40",
        tooltip: "Runtime отключен — агент работает только серверными тулами",
        footer: "native",
      };
  }
}

function displayName(profile: { username?: unknown; email?: unknown } | null): string {
  const name = profile?.username || profile?.email;
  return name ? String(name) : "User";
}

export function AppShell() {
  const { authed, profile, logout } = useAuth();
  const [active, setActive] = useState<TabId>("chat");
  const bridged = hasDesktopBridge();
  const runtime = useRuntimeStatus(authed && bridged, {
    failed: (failure) => console.warn("runtime_get_status failed", failure),
  });
  // Until the link has answered the sidebar shows it as off.
  const state: string = runtime ? runtime.state : "idle";

  if (!authed) return <LoginScreen />;

  const status = sidebarStatus(state);
  const name = displayName(profile);
  const Body = tabs.find((tab) => tab.id === active)?.Body ?? ChatView;

  return (
    <div className="flex h-full w-full">
      <aside className="flex w-56 shrink-0 flex-col border-r border-border/60 bg-surface/40">
        <div className="flex items-center gap-2.5 px-4 py-4">
          <div className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-accent text-sm font-bold text-white">
            VE
          </div>
          <div className="min-w-0 flex-1">
            <div className="font-semibold leading-tight">VELMORA</div>
            <div className="text-[11px] text-muted">{`v${__APP_VERSION__} native`}</div>
          </div>
          {bridged && (
            <span
              data-testid="runtime-dot"
              title={status.tooltip}
              className={classNames("h-2 w-2 shrink-0 rounded-full", status.dot)}
            />
          )}
        </div>

        <nav className="flex-1 space-y-1 overflow-y-auto px-2">
          {tabs.map(({ id, label, icon: Icon }) => (
            <button
              key={id}
              type="button"
              onClick={() => setActive(id)}
              className={classNames(
                "flex w-full items-center gap-2.5 rounded-lg px-3 py-2 text-sm transition-colors",
                id === active ? "bg-accent/15 text-accent" : "text-muted hover:bg-surface hover:text-fg",
              )}
            >
              <Icon className="h-4 w-4 shrink-0" />
              <span className="flex-1 text-left">{label}</span>
              {id === "settings" && (state === "failed" || state === "idle") && (
                <span data-testid="settings-mark" className="h-1.5 w-1.5 rounded-full bg-accent" />
              )}
            </button>
          ))}
        </nav>

        <div className="border-t border-border/60 p-3">
          <div className="mb-2.5 flex items-center gap-1.5 px-1 text-[11px] text-muted">
            <span className={classNames("h-1.5 w-1.5 shrink-0 rounded-full", bridged ? status.dot : "bg-danger")} />
            <span data-testid="runtime-footer">{bridged ? status.footer : " browser (desktop off)"}</span>
          </div>
          <div className="flex items-center gap-2 px-1">
            <div className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-accent/80 text-[10px] font-semibold text-white">
              {name.slice(0, 2).toUpperCase()}
            </div>
            <div className="min-w-0 flex-1 truncate text-xs text-muted" title={name}>
              {name}
            </div>
            <button
              type="button"
              title="Выйти"
              onClick={logout}
              className="shrink-0 text-muted transition-colors hover:text-danger"
            >
              <LogOut className="h-4 w-4" />
            </button>
          </div>
        </div>
      </aside>

      <main className="flex min-w-0 flex-1 flex-col">
        <Body />
      </main>
    </div>
  );
}
