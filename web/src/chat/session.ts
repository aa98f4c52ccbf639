// The chat view's state, one object changed by one reducer: answers that arrive after an await
// are applied here against the state as it is then, so no copy of the state is kept beside it.
import type { Attachment, ChatSummary } from "../lib/serviceApi";
import type { ChatMessage } from "./messages";

export interface ChatState {
  chats: ChatSummary[];
  sessionId: string;
  messages: ChatMessage[];
  input: string;
  streaming: boolean;
  models: unknown[];
  showList: boolean;
  attachments: Attachment[];
  // The history asked for last; each request is a new object, so asking again fetches again.
  history: { id: string } | null;
}

type Change<T> = T | ((current: T) => T);

export type ChatAction =
  | { type: "chats"; chats: ChatSummary[] }
  | { type: "models"; models: unknown[] }
  | { type: "toggleList" }
  | { type: "input"; input: Change<string> }
  | { type: "attachments"; attachments: Change<Attachment[]> }
  | { type: "open"; id: string }
  | { type: "history"; id: string; messages: ChatMessage[]; narrow: boolean }
  | { type: "newChat"; sessionId: () => string }
  | { type: "removed"; id: string; sessionId: () => string }
  | { type: "send"; user: ChatMessage; answer: ChatMessage }
  | { type: "append"; messages: ChatMessage[] }
  | { type: "update"; id: string; change: (message: ChatMessage) => Partial<ChatMessage> }
  | { type: "streaming"; streaming: boolean };

export function initialChat(sessionId: string): ChatState {
  return {
    chats: [],
    sessionId,
    messages: [],
    input: "",
    streaming: false,
    models: [],
    showList: true,
    attachments: [],
    history: null,
  };
}

const apply = <T>(change: Change<T>, current: T): T =>
  typeof change === "function" ? (change as (c: T) => T)(current) : change;

// A new conversation, unless an answer streams.
function newChat(state: ChatState, sessionId: () => string): ChatState {
  if (state.streaming) return state;
  return { ...state, sessionId: sessionId(), messages: [], input: "", attachments: [], history: null };
}

export function chatReducer(state: ChatState, action: ChatAction): ChatState {
  switch (action.type) {
    case "chats":
      return { ...state, chats: action.chats };
    case "models":
      return { ...state, models: action.models };
    case "toggleList":
      return { ...state, showList: !state.showList };
    case "input":
      return { ...state, input: apply(action.input, state.input) };
    case "attachments":
      return { ...state, attachments: apply(action.attachments, state.attachments) };
    case "open":
      // The row is highlighted at once; the messages stay until the history arrives.
      if (state.streaming) return state;
      return { ...state, sessionId: action.id, history: { id: action.id } };
    case "history":
      if (action.id !== state.sessionId) return state;
      return { ...state, messages: action.messages, showList: action.narrow ? false : state.showList };
    case "newChat":
      return newChat(state, action.sessionId);
    case "removed":
      return action.id === state.sessionId ? newChat(state, action.sessionId) : state;
    case "send":
      return {
        ...state,
        messages: [...state.messages, action.user, action.answer],
        input: "",
        attachments: [],
        streaming: true,
      };
    case "append":
      return { ...state, messages: [...state.messages, ...action.messages] };
    case "update":
      return {
        ...state,
        messages: state.messages.map((m) => (m.id === action.id ? { ...m, ...action.change(m) } : m)),
      };
    case "streaming":
      return { ...state, streaming: action.streaming };
  }
}

// A value made on first use and the same on every use after: a reducer that runs twice for one
// action still makes one session id.
export function once<T>(make: () => T): () => T {
  let made: { value: T } | null = null;
  return () => (made ??= { value: make() }).value;
}
