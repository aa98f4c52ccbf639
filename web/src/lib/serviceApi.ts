// The page's only door to the service: HTTPS calls with the user's bearer token, and the sign-in
// kept in the window's local storage.
import { serviceBase } from "./config";

export { serviceBase };

const TOKEN_KEY = "velmora.desktop.token";
const PROFILE_KEY = "velmora.desktop.profile";

export interface Profile {
  user_id?: unknown;
  username?: unknown;
  email?: unknown;
  tariff?: unknown;
}

export interface AuthAnswer {
  access_token?: string;
  user_id?: unknown;
  username?: unknown;
  email?: unknown;
  tariff?: unknown;
  [key: string]: unknown;
}

export interface ChatSummary {
  id: string;
  title: string;
  updatedAt: number;
}

export interface HistoryMessage {
  id: string;
  role: string;
  text: string;
  createdAt: number;
}

export interface Attachment {
  fileId: string;
  name: string;
  markdown?: string;
}

export type StreamEvent = Record<string, unknown> & { type?: unknown; text?: unknown };

export interface StreamChatRequest {
  message: string;
  sessionId: string;
  clientContext?: string;
  signal?: AbortSignal;
  onEvent: (event: StreamEvent) => void;
}

export interface GeneratedImage {
  url: string;
  provider: unknown;
  model: unknown;
}

export function getToken(): string {
  return localStorage.getItem(TOKEN_KEY) ?? "";
}

export function setToken(token: string): void {
  if (token) localStorage.setItem(TOKEN_KEY, token);
  else localStorage.removeItem(TOKEN_KEY);
}

export function getProfile(): Profile | null {
  const text = localStorage.getItem(PROFILE_KEY);
  if (text === null) return null;
  try {
    return JSON.parse(text) as Profile;
  } catch {
    return null;
  }
}

export function setProfile(profile: Profile | null): void {
  if (profile === null) localStorage.removeItem(PROFILE_KEY);
  else localStorage.setItem(PROFILE_KEY, JSON.stringify(profile));
}

export function authHeaders(): Record<string, string> {
  const token = getToken();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

export function newSessionId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `s-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

// Service times come as seconds or milliseconds; anything unreadable is "now".
export function toMillis(value: unknown): number {
  let n: number | undefined;
  if (typeof value === "number") n = value;
  else if (typeof value === "string" && value.trim() !== "") n = Number(value);
  if (n === undefined || !Number.isFinite(n)) return Date.now();
  return n < 10_000_000_000 ? n * 1000 : n;
}

export function errorText(body: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return body.slice(0, 200);
  }
  if (parsed !== null && typeof parsed === "object") {
    for (const key of ["detail", "message"]) {
      const value = (parsed as Record<string, unknown>)[key];
      if (value !== undefined && value !== null && value !== "") return String(value);
    }
  }
  return "";
}

function ok(response: Response): boolean {
  return response.status >= 200 && response.status <= 299;
}

async function failure(response: Response, fallback: string): Promise<Error> {
  const text = errorText(await response.text());
  return new Error(text || `${fallback} (${response.status})`);
}

function url(path: string): string {
  return serviceBase + path;
}

function text(value: unknown): string {
  return value === undefined || value === null ? "" : String(value);
}

// Array.prototype.sort is stable, so equal times keep the service's order.
function byTime<T>(items: T[], time: (item: T) => number, newestFirst: boolean): T[] {
  return items.sort((a, b) => (newestFirst ? time(b) - time(a) : time(a) - time(b)));
}

async function postJson(path: string, body: unknown, auth: boolean): Promise<Response> {
  return fetch(url(path), {
    method: "POST",
    headers: { ...(auth ? authHeaders() : {}), "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}

export async function login(email: string, password: string): Promise<AuthAnswer> {
  const response = await postJson("/api/auth/login", { email, password }, false);
  if (!ok(response)) throw await failure(response, "Вход не удался");
  return (await response.json()) as AuthAnswer;
}

export async function registerAccount(email: string, username: string, password: string): Promise<AuthAnswer> {
  const response = await postJson("/api/auth/register", { email, username, password }, false);
  if (!ok(response)) throw await failure(response, "Регистрация не удалась");
  return (await response.json()) as AuthAnswer;
}

export async function listChats(): Promise<ChatSummary[]> {
  const response = await fetch(url("/api/chats"), { headers: authHeaders() });
  if (!ok(response)) return [];
  const body: unknown = await response.json();
  let items: unknown[] = [];
  if (Array.isArray(body)) items = body;
  else if (body !== null && typeof body === "object" && Array.isArray((body as { items?: unknown }).items))
    items = (body as { items: unknown[] }).items;
  const chats = items
    .map((raw) => {
      const item = (raw ?? {}) as Record<string, unknown>;
      return {
        id: text(item.id),
        title: text(item.title) || "Чат",
        updatedAt: toMillis(item.updated_at),
      };
    })
    .filter((chat) => chat.id !== "");
  return byTime(chats, (chat) => chat.updatedAt, true);
}

export async function loadChat(chatId: string): Promise<HistoryMessage[]> {
  const response = await fetch(url(`/api/chats/${encodeURIComponent(chatId)}`), { headers: authHeaders() });
  if (!ok(response)) return [];
  const body = (await response.json()) as Record<string, unknown> | null;
  const chat = (body && typeof body === "object" && "chat" in body && body.chat ? body.chat : body) as Record<
    string,
    unknown
  > | null;
  const history = (chat && typeof chat === "object" ? chat.history : undefined) as Record<string, unknown> | undefined;
  const raw = history && typeof history === "object" ? history.messages : undefined;
  const list: unknown[] = Array.isArray(raw) ? raw : raw && typeof raw === "object" ? Object.values(raw) : [];
  const messages = list
    .map((m) => {
      const item = (m ?? {}) as Record<string, unknown>;
      return {
        id: text(item.id),
        role: item.role === undefined || item.role === null ? "assistant" : String(item.role),
        text: text(item.content),
        createdAt: toMillis(item.timestamp),
      };
    })
    .filter((m) => m.id !== "");
  return byTime(messages, (m) => m.createdAt, false);
}

export async function deleteChat(chatId: string): Promise<void> {
  await fetch(url(`/api/chats/${encodeURIComponent(chatId)}`), { method: "DELETE", headers: authHeaders() });
}

export async function listModels(): Promise<unknown[]> {
  try {
    const response = await fetch(url("/api/v1/models"), { headers: authHeaders() });
    if (!ok(response)) return [];
    const body = (await response.json()) as { models?: unknown } | null;
    const models = body && typeof body === "object" ? body.models : undefined;
    return Array.isArray(models) ? models : [];
  } catch {
    return [];
  }
}

export async function streamChat(request: StreamChatRequest): Promise<void> {
  const body: Record<string, unknown> = {
    message: request.message,
    session_id: request.sessionId,
    reasoning: "auto",
  };
  const context = request.clientContext?.trim();
  if (context) body.client_context = context;
  const response = await fetch(url("/api/v1/chat/stream"), {
    method: "POST",
    headers: { ...authHeaders(), "Content-Type": "application/json", Accept: "text/event-stream" },
    body: JSON.stringify(body),
    signal: request.signal,
  });
  if (!ok(response)) {
    const detail = (await response.text()).slice(0, 300);
    throw new Error(`Чат: ${response.status} ${detail}`);
  }
  if (!response.body) throw new Error("Нет тела ответа");
  await readEventStream(response.body, request.onEvent);
}

// Hands each "data:" line's JSON to onEvent as it arrives; a last line without a line feed is dropped.
export async function readEventStream(
  body: ReadableStream<Uint8Array>,
  onEvent: (event: StreamEvent) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    const lines = buffer.split("\n");
    buffer = lines.pop() ?? "";
    for (const raw of lines) {
      const line = raw.trim();
      if (!line.startsWith("data:")) continue;
      const data = line.slice(5).trim();
      if (!data) continue;
      let event: StreamEvent;
      try {
        event = JSON.parse(data) as StreamEvent;
      } catch {
        continue;
      }
      try {
        onEvent(event);
      } catch {
        // The handler's own failure does not end the stream.
      }
    }
  }
}

export async function generateImage(prompt: string): Promise<GeneratedImage> {
  const response = await postJson("/api/v1/images/generate", { prompt, quality: "auto", style: "art" }, true);
  if (!ok(response)) throw await failure(response, "Генерация не удалась");
  const body = (await response.json()) as Record<string, unknown>;
  let address = typeof body.url === "string" ? body.url : body.url === undefined || body.url === null ? "" : String(body.url);
  if (address.startsWith("/")) address = serviceBase + address;
  return { url: address, provider: body.provider, model: body.model };
}

export async function uploadFile(file: File): Promise<Attachment> {
  const form = new FormData();
  form.append("files", file, file.name);
  const response = await fetch(url("/api/v1/files/upload"), { method: "POST", headers: authHeaders(), body: form });
  if (!ok(response)) throw await failure(response, "Загрузка не удалась");
  const body = (await response.json()) as { files?: unknown };
  const first = (Array.isArray(body?.files) ? body.files[0] : undefined) as Record<string, unknown> | undefined;
  const fileId = first?.file_id;
  if (fileId === undefined || fileId === null || fileId === "") {
    const reason = first?.ingest_error;
    throw new Error(reason ? String(reason) : "Сервер не вернул file_id");
  }
  const attachment: Attachment = { fileId: String(fileId), name: first?.name ? String(first.name) : file.name };
  if (typeof first?.markdown === "string" && first.markdown !== "") attachment.markdown = first.markdown;
  return attachment;
}

export async function transcribe(audio: Blob, language = "ru"): Promise<string> {
  const form = new FormData();
  form.append("file", audio, "audio.webm");
  form.append("language", language);
  const response = await fetch(url("/api/v1/voice/transcribe"), { method: "POST", headers: authHeaders(), body: form });
  if (!ok(response)) throw await failure(response, "Распознавание не удалось");
  const body = (await response.json()) as { text?: unknown };
  return body?.text === undefined || body.text === null ? "" : String(body.text);
}

export async function speak(text: string, voice = "alloy"): Promise<Blob> {
  const response = await postJson("/api/v1/voice/tts", { text: text.slice(0, 2000), voice, speed: 1 }, true);
  if (!ok(response)) throw new Error(`TTS не удался (${response.status})`);
  return await response.blob();
}
