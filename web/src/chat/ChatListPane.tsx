import type { MouseEvent } from "react";
import { MessageSquare, Plus, Trash2 } from "lucide-react";
import type { ChatSummary } from "../lib/serviceApi";
import { classNames } from "../lib/classNames";

interface Props {
  chats: ChatSummary[];
  currentId: string;
  onOpen: (id: string) => void;
  onNew: () => void;
  onRemove: (id: string, event: MouseEvent) => void;
}

export function ChatListPane({ chats, currentId, onOpen, onNew, onRemove }: Props) {
  return (
    <aside className="flex w-60 shrink-0 flex-col border-r border-border/60 bg-surface/30">
      <div className="p-3">
        <button
          type="button"
          onClick={onNew}
          className="flex w-full items-center gap-2 rounded-lg bg-accent/15 px-3 py-2 text-sm font-medium text-accent transition-colors hover:bg-accent/25"
        >
          <Plus size={16} />
          Новый чат
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-3">
        {chats.length === 0 ? (
          <div className="px-3 py-6 text-center text-xs text-muted">Чатов пока нет</div>
        ) : (
          chats.map((chat) => (
            <div
              key={chat.id}
              onClick={() => onOpen(chat.id)}
              className={classNames(
                "group flex cursor-pointer items-center gap-2 rounded-lg px-3 py-2 text-sm transition-colors",
                chat.id === currentId ? "bg-surface text-fg" : "text-muted hover:bg-surface/60 hover:text-fg",
              )}
            >
              <MessageSquare size={14} className="shrink-0" />
              <span className="min-w-0 flex-1 truncate">{chat.title}</span>
              <button
                type="button"
                onClick={(event) => onRemove(chat.id, event)}
                className="invisible shrink-0 text-muted transition-colors hover:text-danger group-hover:visible"
              >
                <Trash2 size={14} />
              </button>
            </div>
          ))
        )}
      </div>
    </aside>
  );
}
