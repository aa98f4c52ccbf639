import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import {
  authHeaders,
  deleteChat,
  errorText,
  generateImage,
  getProfile,
  getToken,
  listChats,
  listModels,
  loadChat,
  login,
  newSessionId,
  readEventStream,
  registerAccount,
  serviceBase,
  setProfile,
  setToken,
  speak,
  streamChat,
  toMillis,
  transcribe,
  uploadFile,
  type StreamEvent,
} from "./serviceApi";

// The fetch stand-in: answers every request with `answer` and keeps what was asked.
interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
  signal?: AbortSignal | null;
}
let sent: Sent[];
let answer: (request: Sent) => Response | Promise<Response>;

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}
function text(status: number, body: string): Response {
  return new Response(body, { status });
}

beforeEach(() => {
  localStorage.clear();
  sent = [];
  answer = () => json(200, {});
  vi.stubGlobal("fetch", async (url: string, init: RequestInit = {}) => {
    const request: Sent = {
      url,
      method: init.method ?? "GET",
      headers: { ...(init.headers as Record<string, string>) },
      body: init.body,
      signal: init.signal,
    };
    sent.push(request);
    return answer(request);
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
});

const encoder = new TextEncoder();
function streamOf(...chunks: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(controller) {
      for (const c of chunks) controller.enqueue(typeof c === "string" ? encoder.encode(c) : c);
      controller.close();
    },
  });
}
async function eventsOf(...chunks: (string | Uint8Array)[]): Promise<StreamEvent[]> {
  const events: StreamEvent[] = [];
  await readEventStream(streamOf(...chunks), (e) => events.push(e));
  return events;
}

describe("local storage", () => {
  test("the token and the profile under their two keys", () => {
    expect(getToken()).toBe("");
    expect(authHeaders()).toEqual({});
    setToken("t-1");
    expect(localStorage.getItem("velmora.desktop.token")).toBe("t-1");
    expect(authHeaders()).toEqual({ Authorization: "Bearer t-1" });
    setToken("");
    expect(localStorage.getItem("velmora.desktop.token")).toBeNull();

    expect(getProfile()).toBeNull();
    setProfile({ user_id: "u-1", username: "ann", email: "a@b.c", tariff: "pro" });
    expect(JSON.parse(localStorage.getItem("velmora.desktop.profile")!)).toEqual({
      user_id: "u-1",
      username: "ann",
      email: "a@b.c",
      tariff: "pro",
    });
    expect(getProfile()).toEqual({ user_id: "u-1", username: "ann", email: "a@b.c", tariff: "pro" });
    localStorage.setItem("velmora.desktop.profile", "{not json");
    expect(getProfile()).toBeNull();
    setProfile(null);
    expect(localStorage.getItem("velmora.desktop.profile")).toBeNull();
    expect(Object.keys(localStorage)).toEqual([]);
  });
});

describe("requests", () => {
  const file = new File(["hello"], "notes.md", { type: "text/markdown" });
  const audio = new Blob(["rec"], { type: "audio/webm" });
  test.each([
    ["login", () => login("a@b.c", " pw "), "POST", "/api/auth/login", false, { email: "a@b.c", password: " pw " }],
    [
      "registerAccount",
      () => registerAccount("a@b.c", "ann", "pw"),
      "POST",
      "/api/auth/register",
      false,
      { email: "a@b.c", username: "ann", password: "pw" },
    ],
    ["listChats", () => listChats(), "GET", "/api/chats", true, undefined],
    ["loadChat", () => loadChat("a/b c?"), "GET", "/api/chats/a%2Fb%20c%3F", true, undefined],
    ["deleteChat", () => deleteChat("x/y"), "DELETE", "/api/chats/x%2Fy", true, undefined],
    ["listModels", () => listModels(), "GET", "/api/v1/models", true, undefined],
    [
      "generateImage",
      () => generateImage("кот"),
      "POST",
      "/api/v1/images/generate",
      true,
      { prompt: "кот", quality: "auto", style: "art" },
    ],
    [
      "speak",
      () => speak("я".repeat(5000)),
      "POST",
      "/api/v1/voice/tts",
      true,
      { text: "я".repeat(2000), voice: "alloy", speed: 1 },
    ],
    ["uploadFile", () => uploadFile(file), "POST", "/api/v1/files/upload", true, undefined],
    ["transcribe", () => transcribe(audio), "POST", "/api/v1/voice/transcribe", true, undefined],
  ])("%s: method, path, headers and body", async (_name, call, method, path, auth, body) => {
    setToken("tok");
    answer = () => json(200, { access_token: "t", files: [{ file_id: "f" }], text: "" });
    await call().catch(() => {});
    expect(sent).toHaveLength(1);
    const request = sent[0];
    expect(request.url).toBe(serviceBase + path);
    expect(request.method).toBe(method);
    expect(request.headers.Authorization).toBe(auth ? "Bearer tok" : undefined);
    if (body !== undefined) {
      expect(request.headers["Content-Type"]).toBe("application/json");
      expect(JSON.parse(request.body as string)).toEqual(body);
    }
  });

  test("without a stored token no Authorization header goes out", async () => {
    await listChats();
    await generateImage("p");
    await speak("t").catch(() => {});
    expect(sent.map((s) => "Authorization" in s.headers)).toEqual([false, false, false]);
  });

  test("uploads and recordings go as multipart form data", async () => {
    answer = () => json(200, { files: [{ file_id: "f-1" }], text: "ok" });
    const file = new File(["hello"], "отчёт.pdf");
    await uploadFile(file);
    await transcribe(new Blob(["rec"], { type: "audio/webm" }));
    await transcribe(new Blob(["rec"]), "en");
    const [upload, ru, en] = sent.map((s) => s.body as FormData);
    expect([...upload.keys()]).toEqual(["files"]);
    expect((upload.get("files") as File).name).toBe("отчёт.pdf");
    expect((ru.get("file") as File).name).toBe("audio.webm");
    expect(ru.get("language")).toBe("ru");
    expect(en.get("language")).toBe("en");
  });

  test("the chat stream's request", async () => {
    setToken("tok");
    answer = () => new Response(streamOf(""), { status: 200 });
    const signal = new AbortController().signal;
    await streamChat({ message: "hi", sessionId: "s-1", clientContext: "  cwd: /home  ", signal, onEvent: () => {} });
    await streamChat({ message: "hi", sessionId: "s-1", clientContext: "   ", onEvent: () => {} });
    expect(sent[0].url).toBe(serviceBase + "/api/v1/chat/stream");
    expect(sent[0].method).toBe("POST");
    expect(sent[0].headers).toEqual({
      Authorization: "Bearer tok",
      "Content-Type": "application/json",
      Accept: "text/event-stream",
    });
    expect(sent[0].signal).toBe(signal);
    expect(JSON.parse(sent[0].body as string)).toEqual({
      message: "hi",
      session_id: "s-1",
      reasoning: "auto",
      client_context: "cwd: /home",
    });
    expect(JSON.parse(sent[1].body as string)).toEqual({ message: "hi", session_id: "s-1", reasoning: "auto" });
  });
});

describe("failures", () => {
  const long = "x".repeat(400);
  test.each([
    ["login with detail", () => login("a", "b"), json(401, { detail: "Неверный пароль" }), "Неверный пароль"],
    ["login with message", () => login("a", "b"), json(400, { detail: "", message: "плохо" }), "плохо"],
    ["login without a body", () => login("a", "b"), text(503, ""), "Вход не удался (503)"],
    ["login with a JSON body and no text", () => login("a", "b"), json(500, { error: 1 }), "Вход не удался (500)"],
    ["login with an HTML page", () => login("a", "b"), text(502, long), "x".repeat(200)],
    ["login with a detail list", () => login("a", "b"), json(422, { detail: [1, 2] }), "1,2"],
    ["register", () => registerAccount("a", "b", "c"), text(500, ""), "Регистрация не удалась (500)"],
    ["register with detail", () => registerAccount("a", "b", "c"), json(409, { detail: "занят" }), "занят"],
    ["picture", () => generateImage("p"), text(500, ""), "Генерация не удалась (500)"],
    ["upload", () => uploadFile(new File(["a"], "a.txt")), text(413, ""), "Загрузка не удалась (413)"],
    [
      "upload without file_id",
      () => uploadFile(new File(["a"], "a.txt")),
      json(200, { files: [{ ingest_error: "не разобран" }] }),
      "не разобран",
    ],
    [
      "upload without files",
      () => uploadFile(new File(["a"], "a.txt")),
      json(200, {}),
      "Сервер не вернул file_id",
    ],
    ["transcription", () => transcribe(new Blob(["a"])), text(500, ""), "Распознавание не удалось (500)"],
    ["speech ignores the body", () => speak("t"), json(500, { detail: "нет" }), "TTS не удался (500)"],
    ["chat", () => streamChat({ message: "m", sessionId: "s", onEvent: () => {} }), text(429, "slow"), "Чат: 429 slow"],
    [
      "chat with a long body",
      () => streamChat({ message: "m", sessionId: "s", onEvent: () => {} }),
      text(500, long),
      "Чат: 500 " + "x".repeat(300),
    ],
    [
      "chat without a body",
      () => streamChat({ message: "m", sessionId: "s", onEvent: () => {} }),
      new Response(null, { status: 200 }),
      "Нет тела ответа",
    ],
  ])("%s", async (_name, call, response, message) => {
    answer = () => response;
    await expect(call()).rejects.toThrow(new Error(message));
  });

  test("lists read a refusal as empty; the model list also a network failure; deletion never fails", async () => {
    answer = () => json(401, { detail: "Not authenticated" });
    await expect(listChats()).resolves.toEqual([]);
    await expect(loadChat("c")).resolves.toEqual([]);
    await expect(listModels()).resolves.toEqual([]);
    await expect(deleteChat("c")).resolves.toBeUndefined();
    answer = () => Promise.reject(new TypeError("Load failed"));
    await expect(listModels()).resolves.toEqual([]);
    await expect(listChats()).rejects.toThrow("Load failed");
    await expect(login("a", "b")).rejects.toThrow("Load failed");
  });

  test("a successful answer that is not JSON fails with the parser's error", async () => {
    answer = () => text(200, "<html>");
    await expect(login("a", "b")).rejects.toBeInstanceOf(SyntaxError);
    await expect(listChats()).rejects.toBeInstanceOf(SyntaxError);
    await expect(uploadFile(new File(["a"], "a.txt"))).rejects.toBeInstanceOf(SyntaxError);
  });
});

describe("conversions", () => {
  const items = [
    { id: "a", title: "Старый", updated_at: 1_700_000_000 },
    { id: "", title: "без id" },
    { id: 7, title: "", updated_at: "1700000600000" },
    { id: "b", updated_at: 1_700_000_600 },
  ];
  test("chat lists in both answer forms, sorted newest first, equal times in the service's order", async () => {
    answer = () => json(200, { items });
    const fromObject = await listChats();
    answer = () => json(200, items);
    const fromArray = await listChats();
    expect(fromObject).toEqual([
      { id: "7", title: "Чат", updatedAt: 1_700_000_600_000 },
      { id: "b", title: "Чат", updatedAt: 1_700_000_600_000 },
      { id: "a", title: "Старый", updatedAt: 1_700_000_000_000 },
    ]);
    expect(fromArray).toEqual(fromObject);
    answer = () => json(200, { chats: items });
    await expect(listChats()).resolves.toEqual([]);
  });

  test("a chat's history, wrapped or not, messages as an object or a list, oldest first", async () => {
    const messages = {
      m2: { id: "m2", role: "assistant", content: "ответ", timestamp: 1_700_000_010 },
      m0: { id: "", role: "user", content: "пропуск", timestamp: 1 },
      m1: { id: "m1", role: "user", content: "вопрос", timestamp: 1_700_000_000 },
      m3: { id: 3, timestamp: 1_700_000_010_000 },
    };
    const expected = [
      { id: "m1", role: "user", text: "вопрос", createdAt: 1_700_000_000_000 },
      { id: "m2", role: "assistant", text: "ответ", createdAt: 1_700_000_010_000 },
      { id: "3", role: "assistant", text: "", createdAt: 1_700_000_010_000 },
    ];
    answer = () => json(200, { chat: { history: { messages } } });
    await expect(loadChat("c")).resolves.toEqual(expected);
    answer = () => json(200, { history: { messages: Object.values(messages) } });
    await expect(loadChat("c")).resolves.toEqual(expected);
    answer = () => json(200, { title: "без истории" });
    await expect(loadChat("c")).resolves.toEqual([]);
  });

  test("models, pictures, uploads and transcriptions", async () => {
    answer = () => json(200, { models: [{ model: "m", is_default: true }] });
    await expect(listModels()).resolves.toEqual([{ model: "m", is_default: true }]);
    answer = () => json(200, {});
    await expect(listModels()).resolves.toEqual([]);

    answer = () => json(200, { url: "/static/p.png", provider: "x", model: "y" });
    await expect(generateImage("p")).resolves.toEqual({ url: serviceBase + "/static/p.png", provider: "x", model: "y" });
    answer = () => json(200, { url: "https://cdn.example/p.png" });
    expect((await generateImage("p")).url).toBe("https://cdn.example/p.png");
    answer = () => json(200, { provider: "x" });
    expect((await generateImage("p")).url).toBe("");

    const file = new File(["a"], "own.txt");
    answer = () => json(200, { files: [{ file_id: "f-1", name: "served.txt", markdown: "# a" }] });
    await expect(uploadFile(file)).resolves.toEqual({ fileId: "f-1", name: "served.txt", markdown: "# a" });
    answer = () => json(200, { files: [{ file_id: "f-2", markdown: "" }] });
    await expect(uploadFile(file)).resolves.toEqual({ fileId: "f-2", name: "own.txt" });

    answer = () => json(200, { text: "привет" });
    await expect(transcribe(new Blob(["a"]))).resolves.toBe("привет");
    answer = () => json(200, {});
    await expect(transcribe(new Blob(["a"]))).resolves.toBe("");

    answer = () => new Response(new Uint8Array([82, 73, 70, 70]), { status: 200 });
    const audio = await speak("t");
    expect(new Uint8Array(await audio.arrayBuffer())).toEqual(new Uint8Array([82, 73, 70, 70]));
  });

  test.each([
    [1_700_000_000, 1_700_000_000_000],
    ["1700000000000", 1_700_000_000_000],
    [" 1700000000 ", 1_700_000_000_000],
    [9_999_999_999, 9_999_999_999_000],
    [10_000_000_000, 10_000_000_000],
  ])("toMillis(%j) is %d", (value, millis) => {
    expect(toMillis(value)).toBe(millis);
  });

  test.each([[null], [undefined], ["2024-01-01T00:00:00Z"], [""], [Number.NaN], [{}]])(
    "toMillis(%j) is the current time",
    (value) => {
      vi.useFakeTimers({ now: 1_234_567_890_123 });
      expect(toMillis(value)).toBe(1_234_567_890_123);
      vi.useRealTimers();
    },
  );

  test.each([
    ['{"detail":"нет доступа"}', "нет доступа"],
    ['{"detail":null,"message":"сбой"}', "сбой"],
    ['{"detail":"","message":""}', ""],
    ['{"detail":{"code":1}}', "[object Object]"],
    ['{"detail":404}', "404"],
    ["[1]", ""],
    ["null", ""],
    ["<h1>Bad Gateway</h1>", "<h1>Bad Gateway</h1>"],
    ["y".repeat(250), "y".repeat(200)],
  ])("errorText(%s)", (body, expected) => {
    expect(errorText(body)).toBe(expected);
  });

  test("session ids are UUIDs, or made of the time and a random part without them", () => {
    expect(newSessionId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    vi.stubGlobal("crypto", {});
    vi.spyOn(Date, "now").mockReturnValue(1_700_000_000_000);
    expect(newSessionId()).toMatch(/^s-1700000000000-[0-9a-z]{1,8}$/);
    vi.restoreAllMocks();
  });
});

describe("the event stream", () => {
  test("data lines with LF and CR LF line ends; other lines and non-JSON data are skipped", async () => {
    const events = await eventsOf(
      ": comment\r\nevent: token\r\nid: 1\r\ndata: {\"type\":\"token\",\"text\":\"a\"}\r\n\r\n",
      'data:{"type":"token","text":"b"}\n\n',
      "data: [DONE]\n",
      "data:\n   data: {\"type\":\"done\"}   \n",
    );
    expect(events).toEqual([{ type: "token", text: "a" }, { type: "token", text: "b" }, { type: "done" }]);
  });

  test("a line split across chunks arrives once, whole, and a split character is joined", async () => {
    const bytes = encoder.encode('data: {"type":"token","text":"привет"}\n');
    const cut = bytes.indexOf(0xd0, 30) + 1; // inside the two bytes of a Cyrillic letter
    const events = await eventsOf(bytes.slice(0, 10), bytes.slice(10, cut), bytes.slice(cut));
    expect(events).toEqual([{ type: "token", text: "привет" }]);
  });

  test("a last line without a line feed is dropped", async () => {
    expect(await eventsOf('data: {"n":1}\ndata: {"n":2}')).toEqual([{ n: 1 }]);
  });

  test("a failing handler does not end the stream", async () => {
    const seen: unknown[] = [];
    await readEventStream(streamOf('data: {"n":1}\ndata: {"n":2}\n'), (e) => {
      seen.push(e.n);
      throw new Error("handler");
    });
    expect(seen).toEqual([1, 2]);
  });

  test("an abort ends the call with the abort error after the events that came", async () => {
    let push!: (text: string) => void;
    answer = (request) =>
      new Response(
        new ReadableStream<Uint8Array>({
          start(controller) {
            push = (t) => controller.enqueue(encoder.encode(t));
            request.signal?.addEventListener("abort", () =>
              controller.error(new DOMException("The operation was aborted.", "AbortError")),
            );
          },
        }),
        { status: 200 },
      );
    const controller = new AbortController();
    const events: StreamEvent[] = [];
    const call = streamChat({ message: "m", sessionId: "s", signal: controller.signal, onEvent: (e) => events.push(e) });
    await vi.waitFor(() => expect(push).toBeTypeOf("function"));
    push('data: {"type":"token","text":"a"}\n');
    await vi.waitFor(() => expect(events).toHaveLength(1));
    controller.abort();
    await expect(call).rejects.toMatchObject({ name: "AbortError" });
    expect(events).toEqual([{ type: "token", text: "a" }]);
  });
});
