import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { Image as ImageIcon, LoaderCircle, Menu, Mic, Paperclip, Send, Square, X } from "lucide-react";
import {
  deleteChat,
  listChats,
  listModels,
  loadChat,
  newSessionId,
  streamChat,
  type Attachment,
  type ChatSummary,
} from "../lib/serviceApi";
import { applyStreamEvent, composeMessage, shownMessage, type ChatMessage } from "./messages";
import { failureText } from "../lib/failureText";
import { classNames } from "../lib/classNames";
import { ChatListPane } from "./ChatListPane";
import { ChatMessageItem } from "./ChatMessageItem";
import { ACCEPTED_FILES, useChatTools } from "./useChatTools";

// Below this viewport width opening a chat hides the chat list.
const NARROW_VIEWPORT = 768;

function defaultModel(models: unknown[]): string {
  for (const entry of models) {
    if (entry && typeof entry === "object" && (entry as { is_default?: unknown }).is_default === true) {
      const model = (entry as { model?: unknown }).model;
      return model === undefined || model === null || model === "" ? "VELMORA" : String(model);
    }
  }
  return "VELMORA";
}

const toolButton =
  "flex h-10 w-10 shrink-0 items-center justify-center rounded-lg text-muted transition-colors hover:bg-surface hover:text-accent";

export function ChatView() {
  const [chats, setChats] = useState<ChatSummary[]>([]);
  const [sessionId, setSessionIdState] = useState(newSessionId);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [input, setInput] = useState("");
  const [streaming, setStreamingState] = useState(false);
  const [models, setModels] = useState<unknown[]>([]);
  const [showList, setShowList] = useState(true);
  const [attachments, setAttachments] = useState<Attachment[]>([]);

  // Read by answers and histories that arrive later, after renders they did not see.
  const sessionRef = useRef(sessionId);
  const streamingRef = useRef(false);
  const running = useRef<AbortController | null>(null);
  const area = useRef<HTMLDivElement>(null);

  const tools = useChatTools({ input, streaming, setInput, setMessages, setAttachments });

  const setSessionId = (id: string) => {
    sessionRef.current = id;
    setSessionIdState(id);
  };
  const setStreaming = (value: boolean) => {
    streamingRef.current = value;
    setStreamingState(value);
  };

  const refreshChats = async () => {
    try {
      setChats(await listChats());
    } catch (error) {
      console.warn("chat list failed", error);
    }
  };

  useEffect(() => {
    void refreshChats();
    void listModels().then(setModels);
  }, []);

  useEffect(() => {
    const el = area.current;
    el?.scrollTo?.({ top: el.scrollHeight, behavior: "smooth" });
  }, [messages]);

  const openChat = async (id: string) => {
    if (streamingRef.current) return;
    setSessionId(id);
    let history: ChatMessage[];
    try {
      history = (await loadChat(id)).map((m) => ({
        id: m.id,
        role: m.role === "user" ? "user" : "assistant",
        text: m.text,
      }));
    } catch (error) {
      if (sessionRef.current !== id) return;
      // Without any answer the chat opens empty, as a refused history does.
      setMessages([]);
      alert(failureText(error));
      return;
    }
    if (sessionRef.current !== id) return;
    setMessages(history);
    if (window.innerWidth < NARROW_VIEWPORT) setShowList(false);
  };

  const startNewChat = () => {
    if (streamingRef.current) return;
    setSessionId(newSessionId());
    setMessages([]);
    setInput("");
    setAttachments([]);
  };

  const removeChat = async (id: string, event: MouseEvent) => {
    event.stopPropagation();
    if (!confirm("Удалить чат?")) return;
    try {
      await deleteChat(id);
    } catch (error) {
      console.warn("chat delete failed", error);
      return;
    }
    if (id === sessionRef.current) startNewChat();
    void refreshChats();
  };

  const updateAnswer = (id: string, change: (m: ChatMessage) => Partial<ChatMessage>) =>
    setMessages((list) => list.map((m) => (m.id === id ? { ...m, ...change(m) } : m)));

  const sendMessage = async () => {
    const text = input.trim();
    if ((!text && attachments.length === 0) || streamingRef.current) return;
    const message = composeMessage(text, attachments);
    const now = Date.now();
    const answerId = `a-${now}`;
    setMessages((list) => [
      ...list,
      { id: `u-${now}`, role: "user", text: shownMessage(text, attachments) },
      { id: answerId, role: "assistant", text: "", streaming: true },
    ]);
    setInput("");
    setAttachments([]);
    setStreaming(true);
    const controller = new AbortController();
    running.current = controller;
    try {
      await streamChat({
        message,
        sessionId: sessionRef.current,
        signal: controller.signal,
        onEvent: (event) => updateAnswer(answerId, (m) => ({ text: applyStreamEvent(m.text, event) })),
      });
    } catch (error) {
      if (!controller.signal.aborted) {
        const warning = `\n\n⚠️ ${failureText(error)}`;
        updateAnswer(answerId, (m) => ({ text: m.text + warning }));
      }
    } finally {
      // A stopped answer that ends after the next one started leaves that one's guard alone.
      if (running.current === controller) {
        running.current = null;
        setStreaming(false);
      }
      updateAnswer(answerId, () => ({ streaming: false }));
      void refreshChats();
    }
  };

  const stopAnswer = () => {
    running.current?.abort();
    setStreaming(false);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void sendMessage();
    }
  };

  const canSend = input.trim() !== "" || attachments.length > 0;

  return (
    <div className="flex min-h-0 min-w-0 flex-1">
      {showList && (
        <ChatListPane
          chats={chats}
          currentId={sessionId}
          onOpen={(id) => void openChat(id)}
          onNew={startNewChat}
          onRemove={(id, event) => void removeChat(id, event)}
        />
      )}
      <div className="flex min-h-0 min-w-0 flex-1 flex-col">
        <div className="flex h-10 shrink-0 items-center gap-2 px-3">
          <button
            type="button"
            title="Список чатов"
            onClick={() => setShowList((shown) => !shown)}
            className="rounded-md p-1.5 text-muted transition-colors hover:bg-surface hover:text-fg"
          >
            <Menu size={18} />
          </button>
          <span className="truncate text-sm text-muted">{defaultModel(models)}</span>
        </div>

        <div ref={area} className="min-h-0 flex-1 overflow-y-auto">
          {messages.length === 0 ? (
            <div className="flex h-full flex-col items-center justify-center px-6 text-center">
              <div className="text-2xl font-semibold">Чем помочь?</div>
              <div className="mt-2 text-sm text-muted">
                Спрашивай, прикрепляй файлы 📎, генерируй картинки 🖼 и говори голосом 🎤.
              </div>
            </div>
          ) : (
            <div className="mx-auto max-w-3xl space-y-6 px-4 py-6">
              {messages.map((m) => (
                <div key={m.id} data-role={m.role}>
                  <ChatMessageItem message={m} onSpeak={(text) => void tools.playAnswer(text)} />
                </div>
              ))}
            </div>
          )}
        </div>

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
                      onClick={() => setAttachments((list) => list.filter((other) => other.fileId !== a.fileId))}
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
                onChange={(event) => setInput(event.target.value)}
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
                  onClick={stopAnswer}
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
                  onClick={() => void sendMessage()}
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
      </div>
    </div>
  );
}
