import { useCallback, useEffect, useReducer, useRef, type MouseEvent } from "react";
import { Menu } from "lucide-react";
import {
  deleteChat,
  listChats,
  listModels,
  loadChat,
  newSessionId,
  streamChat,
} from "../lib/serviceApi";
import { applyStreamEvent, composeMessage, shownMessage, type ChatMessage } from "./messages";
import { failureText } from "../lib/failureText";
import { ChatListPane } from "./ChatListPane";
import { ChatMessageItem } from "./ChatMessageItem";
import { ChatComposer } from "./ChatComposer";
import { chatReducer, initialChat, once } from "./session";
import { useChatTools } from "./useChatTools";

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

export function ChatView() {
  const [state, dispatch] = useReducer(chatReducer, undefined, () => initialChat(newSessionId()));
  const { chats, sessionId, messages, input, streaming, models, showList, attachments, history } = state;
  // The running answer's controller, outside the rendered state.
  const running = useRef<AbortController | null>(null);
  const area = useRef<HTMLDivElement>(null);

  const tools = useChatTools({ input, streaming, dispatch });

  const refreshChats = useCallback(async () => {
    try {
      dispatch({ type: "chats", chats: await listChats() });
    } catch (error) {
      console.warn("chat list failed", error);
    }
  }, []);

  useEffect(() => {
    void refreshChats();
    void listModels().then((list) => dispatch({ type: "models", models: list }));
  }, [refreshChats]);

  useEffect(() => {
    const el = area.current;
    el?.scrollTo?.({ top: el.scrollHeight, behavior: "smooth" });
  }, [messages]);

  // The history asked for last: one that arrives after another chat was opened or a new one
  // started is dropped.
  useEffect(() => {
    if (!history) return;
    let wanted = true;
    loadChat(history.id).then(
      (list) => {
        if (!wanted) return;
        const opened: ChatMessage[] = list.map((m) => ({
          id: m.id,
          role: m.role === "user" ? "user" : "assistant",
          text: m.text,
        }));
        dispatch({ type: "history", id: history.id, messages: opened, narrow: window.innerWidth < NARROW_VIEWPORT });
      },
      (error) => {
        if (!wanted) return;
        // Without any answer the chat opens empty, as a refused history does.
        dispatch({ type: "history", id: history.id, messages: [], narrow: false });
        alert(failureText(error));
      },
    );
    return () => {
      wanted = false;
    };
  }, [history]);

  const startNewChat = () => dispatch({ type: "newChat", sessionId: once(newSessionId) });

  const removeChat = async (id: string, event: MouseEvent) => {
    event.stopPropagation();
    if (!confirm("Удалить чат?")) return;
    try {
      await deleteChat(id);
    } catch (error) {
      console.warn("chat delete failed", error);
      return;
    }
    dispatch({ type: "removed", id, sessionId: once(newSessionId) });
    void refreshChats();
  };

  const updateAnswer = (id: string, change: (m: ChatMessage) => Partial<ChatMessage>) =>
    dispatch({ type: "update", id, change });

  const sendMessage = async () => {
    const text = input.trim();
    if ((!text && attachments.length === 0) || streaming) return;
    const message = composeMessage(text, attachments);
    const now = Date.now();
    const answerId = `a-${now}`;
    dispatch({
      type: "send",
      user: { id: `u-${now}`, role: "user", text: shownMessage(text, attachments) },
      answer: { id: answerId, role: "assistant", text: "", streaming: true },
    });
    const controller = new AbortController();
    running.current = controller;
    try {
      await streamChat({
        message,
        sessionId,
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
        dispatch({ type: "streaming", streaming: false });
      }
      updateAnswer(answerId, () => ({ streaming: false }));
      void refreshChats();
    }
  };

  const stopAnswer = () => {
    running.current?.abort();
    dispatch({ type: "streaming", streaming: false });
  };

  return (
    <div className="flex min-h-0 min-w-0 flex-1">
      {showList && (
        <ChatListPane
          chats={chats}
          currentId={sessionId}
          onOpen={(id) => dispatch({ type: "open", id })}
          onNew={startNewChat}
          onRemove={(id, event) => void removeChat(id, event)}
        />
      )}
      <div className="flex min-h-0 min-w-0 flex-1 flex-col">
        <div className="flex h-10 shrink-0 items-center gap-2 px-3">
          <button
            type="button"
            title="Список чатов"
            onClick={() => dispatch({ type: "toggleList" })}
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

        <ChatComposer
          input={input}
          attachments={attachments}
          streaming={streaming}
          tools={tools}
          onInput={(text) => dispatch({ type: "input", input: text })}
          onRemoveAttachment={(fileId) =>
            dispatch({ type: "attachments", attachments: (list) => list.filter((other) => other.fileId !== fileId) })
          }
          onSend={() => void sendMessage()}
          onStop={stopAnswer}
        />
      </div>
    </div>
  );
}
