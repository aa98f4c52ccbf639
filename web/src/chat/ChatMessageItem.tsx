import { LoaderCircle, Volume2 } from "lucide-react";
import type { ChatMessage } from "./messages";
import { MarkdownMessage } from "./markdown/MarkdownMessage";

interface Props {
  message: ChatMessage;
  onSpeak: (text: string) => void;
}

export function ChatMessageItem({ message, onSpeak }: Props) {
  if (message.role === "user") {
    return (
      <div className="flex justify-end">
        <div className="max-w-[85%] whitespace-pre-wrap break-words rounded-2xl bg-accent px-4 py-2.5 text-[15px] text-white">
          {message.text}
        </div>
      </div>
    );
  }
  if (message.imageUrl) {
    return <img src={message.imageUrl} alt="Сгенерировано" className="max-w-full rounded-lg border border-border/60" />;
  }
  if (message.text) {
    return (
      <div>
        <MarkdownMessage text={message.text} />
        {!message.streaming && message.text.length > 1 && (
          <button
            type="button"
            title="Озвучить"
            onClick={() => onSpeak(message.text)}
            className="mt-2 flex items-center gap-1 text-xs text-muted transition-colors hover:text-accent"
          >
            <Volume2 size={14} />
            Озвучить
          </button>
        )}
      </div>
    );
  }
  if (message.streaming) {
    return (
      <div className="flex items-center gap-2 text-muted">
        <LoaderCircle size={16} className="animate-spin" />
        Думаю…
      </div>
    );
  }
  return null;
}
