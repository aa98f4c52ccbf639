import type { KeyboardEvent } from "react";
import { Image as ImageIcon, LoaderCircle, Mic, Paperclip, Send, Square, X } from "lucide-react";
import type { Attachment } from "../lib/serviceApi";
import { classNames } from "../lib/classNames";
import { ACCEPTED_FILES, type useChatTools } from "./useChatTools";

interface Props {
  input: string;
  attachments: Attachment[];
  streaming: boolean;
  tools: ReturnType<typeof useChatTools>;
  onInput: (text: string) => void;
  onRemoveAttachment: (fileId: string) => void;
  onSend: () => void;
  onStop: () => void;
}

const toolButton =
  "flex h-10 w-10 shrink-0 items-center justify-center rounded-lg text-muted transition-colors hover:bg-surface hover:text-accent";

// The input under the conversation: the attachments' chips, the tools, the text and send or stop.
export function ChatComposer({ input, attachments, streaming, tools, onInput, onRemoveAttachment, onSend, onStop }: Props) {
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      onSend();
    }
  };
  const canSend = input.trim() !== "" || attachments.length > 0;

  return (
    <div className="shrink-0 border-t border-border/60 px-4 py-3">
      <div className="mx-auto max-w-3xl">
        {attachments.length > 0 && (
          <div className="mb-2 flex flex-wrap gap-2">
            {attachments.map((a, i) => (
              <span
                key={`${a.fileId}-${i}`}
                className="flex items-center gap-1 rounded-lg border border-border/60 bg-surface px-2 py-1 text-xs"
              >
                {`📎 ${a.name}`}
                <button
                  type="button"
                  onClick={() => onRemoveAttachment(a.fileId)}
                  className="text-muted transition-colors hover:text-danger"
                >
                  <X size={12} />
                </button>
              </span>
            ))}
          </div>
        )}
        <div className="flex items-end gap-2">
          <input
            ref={tools.fileInput}
            type="file"
            multiple
            accept={ACCEPTED_FILES}
            className="hidden"
            onChange={(event) => void tools.attachFiles(Array.from(event.target.files ?? []))}
          />
          <button
            type="button"
            title="Прикрепить файл"
            disabled={tools.busy !== null}
            onClick={tools.chooseFiles}
            className={classNames(toolButton, "disabled:opacity-40")}
          >
            {tools.busy === "file" ? <LoaderCircle size={18} className="animate-spin" /> : <Paperclip size={18} />}
          </button>
          <button
            type="button"
            title="Сгенерировать картинку (введите описание)"
            disabled={tools.busy !== null || streaming}
            onClick={() => void tools.requestImage()}
            className={classNames(toolButton, "disabled:opacity-40")}
          >
            {tools.busy === "image" ? <LoaderCircle size={18} className="animate-spin" /> : <ImageIcon size={18} />}
          </button>
          <button
            type="button"
            title="Голосовой ввод"
            disabled={tools.busy === "file" || tools.busy === "image"}
            onClick={() => void tools.toggleRecording()}
            className={classNames(toolButton, tools.recording && "bg-danger/15 text-danger")}
          >
            {tools.recording ? (
              <Square size={18} />
            ) : tools.busy === "voice" ? (
              <LoaderCircle size={18} className="animate-spin" />
            ) : (
              <Mic size={18} />
            )}
          </button>
          <textarea
            rows={1}
            value={input}
            onChange={(event) => onInput(event.target.value)}
            onKeyDown={onKeyDown}
            placeholder={tools.recording ? "Идёт запись…" : "Сообщение…"}
            className="min-h-[48px] min-w-0 flex-1 resize-none rounded-xl border border-border/60 bg-surface px-4 py-3 text-[15px] text-fg outline-none transition-colors placeholder:text-muted/70 focus:border-accent"
          />
          {/* Two elements, not one restyled: the stop button is never the send button fading to red. */}
          {streaming ? (
            <button
              key="stop"
              type="button"
              title="Остановить"
              onClick={onStop}
              className="flex h-12 w-12 shrink-0 items-center justify-center rounded-xl bg-danger/15 text-danger transition-colors hover:bg-danger/25"
            >
              <Square size={18} />
            </button>
          ) : (
            <button
              key="send"
              type="button"
              title="Отправить"
              disabled={!canSend}
              onClick={onSend}
              className={classNames(
                "flex h-12 w-12 shrink-0 items-center justify-center rounded-xl transition-colors",
                canSend ? "bg-accent text-white hover:bg-accent/90" : "cursor-not-allowed bg-surface text-muted",
              )}
            >
              <Send size={18} />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
