import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import * as api from "../lib/serviceApi";
import { ChatView } from "./ChatView";
import { holdStream } from "./chatTestSupport";

vi.mock("../lib/serviceApi", async () => (await import("./chatTestSupport")).serviceStandIn());
const service = vi.mocked(api);

let ids = 0;
const scrollTo = vi.fn();
beforeEach(() => {
  vi.clearAllMocks();
  ids = 0;
  service.newSessionId.mockImplementation(() => `s-${++ids}`);
  service.listChats.mockResolvedValue([]);
  service.listModels.mockResolvedValue([]);
  service.loadChat.mockResolvedValue([]);
  Element.prototype.scrollTo = scrollTo as unknown as Element["scrollTo"];
  vi.spyOn(window, "alert").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const input = () => screen.getByPlaceholderText("Сообщение…") as HTMLTextAreaElement;
const row = (title: string) => screen.getByText(title).closest("div")!;

async function mount() {
  const user = userEvent.setup();
  render(<ChatView />);
  await waitFor(() => expect(service.listModels).toHaveBeenCalledTimes(1));
  return user;
}

async function send(user: ReturnType<typeof userEvent.setup>, text: string) {
  await user.type(input(), text);
  await user.keyboard("{Enter}");
}

describe("ChatView", () => {
  it("starts empty, with the default model in the header and the chat list", async () => {
    service.listModels.mockResolvedValue([
      { model: "m-small", is_default: false },
      { model: "m-large", is_default: true },
    ]);
    service.listChats.mockResolvedValue([{ id: "c1", title: "Первый", updatedAt: 1 }]);
    await mount();
    expect(await screen.findByText("m-large")).toBeTruthy();
    expect(await screen.findByText("Первый")).toBeTruthy();
    expect(screen.getByText("Чем помочь?")).toBeTruthy();
    expect(screen.getByText("Спрашивай, прикрепляй файлы 📎, генерируй картинки 🖼 и говори голосом 🎤.")).toBeTruthy();
    expect(screen.getByTitle("Отправить")).toHaveProperty("disabled", true);
  });

  it("shows VELMORA without a default model and an empty list's note", async () => {
    service.listModels.mockResolvedValue([{ model: "x", is_default: "yes" }]);
    await mount();
    expect(screen.getByText("VELMORA")).toBeTruthy();
    expect(screen.getByText("Чатов пока нет")).toBeTruthy();
  });

  it("streams an answer as markdown, scrolls to it, and refreshes the chats at the end", async () => {
    const user = await mount();
    const stream = holdStream(service.streamChat);
    await user.type(input(), "  Привет  ");
    const sendButton = screen.getByTitle("Отправить");
    await user.keyboard("{Enter}");
    expect(stream.request()).toMatchObject({ message: "Привет", sessionId: "s-1" });
    expect(stream.request().signal).toBeInstanceOf(AbortSignal);
    expect(stream.request().clientContext).toBeUndefined();
    expect(input().value).toBe("");
    expect(screen.getByText("Привет")).toBeTruthy();
    expect(screen.getByText("Думаю…")).toBeTruthy();
    // A new element in its own colours, not the send button fading from the accent to red.
    expect(screen.getByTitle("Остановить")).not.toBe(sendButton);
    expect(screen.getByTitle("Остановить").className).toContain("text-danger");

    scrollTo.mockClear();
    stream.emit({ type: "token", text: "**Жирный**" }, { type: "token", text: " и `код`" });
    expect(screen.queryByText("Думаю…")).toBeNull();
    expect(screen.getByText("Жирный").tagName).toBe("STRONG");
    expect(screen.getByText("код").tagName).toBe("CODE");
    expect(scrollTo).toHaveBeenCalledWith(expect.objectContaining({ behavior: "smooth" }));
    expect(screen.queryByTitle("Озвучить")).toBeNull();

    stream.emit({ type: "assistant_message", text: "" });
    expect(screen.getByText("Думаю…")).toBeTruthy();
    stream.emit({ type: "done", text: "Готово" });
    const refreshes = service.listChats.mock.calls.length;
    await stream.finish();
    expect(screen.getByText("Готово")).toBeTruthy();
    expect(screen.getByTitle("Озвучить")).toBeTruthy();
    expect(screen.getByTitle("Отправить")).toBeTruthy();
    expect(service.listChats.mock.calls.length).toBe(refreshes + 1);
  });

  it("appends the failure's text to what arrived", async () => {
    const user = await mount();
    const stream = holdStream(service.streamChat);
    await send(user, "q");
    stream.emit({ type: "token", text: "Часть" }, { type: "error", text: "сбой" });
    await stream.fail(new Error("Чат: 502 bad gateway"));
    const answer = screen.getByText(/^Часть/).parentElement!;
    expect([...answer.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "Часть",
      "⚠️ сбой",
      "⚠️ Чат: 502 bad gateway",
    ]);
  });

  it("stopping before the first token leaves an answer that shows nothing", async () => {
    const user = await mount();
    const stream = holdStream(service.streamChat);
    await send(user, "q");
    await user.click(screen.getByTitle("Остановить"));
    expect(stream.request().signal!.aborted).toBe(true);
    await act(async () => {});
    expect(screen.queryByText("Думаю…")).toBeNull();
    expect(screen.queryByTitle("Озвучить")).toBeNull();
    expect(screen.queryByText(/⚠️/)).toBeNull();
    expect(screen.getByTitle("Отправить")).toBeTruthy();
  });

  it("keeps the guard of an answer sent while a stopped one is still ending", async () => {
    const user = await mount();
    // This stream ignores its abort and ends only when told.
    let endFirst = () => {};
    service.streamChat.mockImplementationOnce(() => new Promise<void>((resolve) => (endFirst = resolve)));
    await send(user, "one");
    await user.click(screen.getByTitle("Остановить"));
    const second = holdStream(service.streamChat);
    await send(user, "two");
    await act(async () => endFirst());
    expect(screen.getByTitle("Остановить")).toBeTruthy();
    await send(user, "three");
    expect(service.streamChat).toHaveBeenCalledTimes(2);
    await second.finish();
  });

  it("guards the conversation while an answer streams", async () => {
    service.listChats.mockResolvedValue([{ id: "c1", title: "Старый", updatedAt: 1 }]);
    const user = await mount();
    await screen.findByText("Старый");
    const stream = holdStream(service.streamChat);
    await send(user, "first");
    await send(user, "second");
    expect(service.streamChat).toHaveBeenCalledTimes(1);
    expect(input().value).toBe("second");
    await user.click(row("Старый"));
    expect(service.loadChat).not.toHaveBeenCalled();
    await user.click(screen.getByText("Новый чат"));
    expect(input().value).toBe("second");
    expect(screen.getByText("first")).toBeTruthy();
    expect(screen.getByTitle("Сгенерировать картинку (введите описание)")).toHaveProperty("disabled", true);
    expect(screen.getByTitle("Прикрепить файл")).toHaveProperty("disabled", false);
    expect(screen.getByTitle("Голосовой ввод")).toHaveProperty("disabled", false);
    await stream.finish();
  });

  it("Enter sends, Shift+Enter breaks the line, Enter in an empty input does nothing", async () => {
    const user = await mount();
    await user.keyboard("{Enter}");
    await user.click(input());
    await user.keyboard("{Enter}");
    expect(input().value).toBe("");
    expect(service.streamChat).not.toHaveBeenCalled();
    await user.type(input(), "a{Shift>}{Enter}{/Shift}b");
    expect(input().value).toBe("a\nb");
    const stream = holdStream(service.streamChat);
    await user.keyboard("{Enter}");
    expect(stream.request().message).toBe("a\nb");
    await stream.finish();
    expect(screen.getByText((_, el) => el?.textContent === "a\nb" && el.classList.contains("bg-accent"))).toBeTruthy();
  });

  it("opens a chat's history and drops one that comes after another chat was opened", async () => {
    service.listChats.mockResolvedValue([
      { id: "A", title: "Чат A", updatedAt: 2 },
      { id: "B", title: "Чат B", updatedAt: 1 },
    ]);
    let answerA: (v: api.HistoryMessage[]) => void = () => {};
    service.loadChat.mockImplementationOnce(() => new Promise((resolve) => (answerA = resolve)));
    service.loadChat.mockResolvedValueOnce([
      { id: "1", role: "user", text: "вопрос B", createdAt: 1 },
      { id: "2", role: "tool", text: "ответ B", createdAt: 2 },
    ]);
    const user = await mount();
    await user.click(await screen.findByText("Чат A"));
    expect(row("Чат A").className).toContain("bg-surface text-fg");
    await user.click(screen.getByText("Чат B"));
    expect(await screen.findByText("ответ B")).toBeTruthy();
    await act(async () => answerA([{ id: "9", role: "user", text: "вопрос A", createdAt: 1 }]));
    expect(screen.queryByText("вопрос A")).toBeNull();
    expect(screen.getByText("вопрос B").className).toContain("bg-accent");
    // "tool" and every other role is shown as an answer.
    expect(screen.getByText("ответ B").tagName).toBe("P");
    // A wide viewport keeps the list.
    expect(screen.getByText("Новый чат")).toBeTruthy();

    const stream = holdStream(service.streamChat);
    await send(user, "дальше");
    expect(stream.request().sessionId).toBe("B");
    await stream.finish();
  });

  it("hides the chat list after opening a chat on a narrow viewport; the toggle brings it back", async () => {
    service.listChats.mockResolvedValue([{ id: "A", title: "Чат A", updatedAt: 1 }]);
    vi.spyOn(window, "innerWidth", "get").mockReturnValue(767);
    const user = await mount();
    await user.click(await screen.findByText("Чат A"));
    await waitFor(() => expect(screen.queryByText("Новый чат")).toBeNull());
    await user.click(screen.getByTitle("Список чатов"));
    expect(screen.getByText("Новый чат")).toBeTruthy();
  });

  it("deletes a chat only on yes; deleting the open one starts a new conversation", async () => {
    service.listChats.mockResolvedValue([
      { id: "A", title: "Чат A", updatedAt: 2 },
      { id: "B", title: "Чат B", updatedAt: 1 },
    ]);
    service.loadChat.mockResolvedValue([{ id: "1", role: "user", text: "старое", createdAt: 1 }]);
    const confirm = vi.spyOn(window, "confirm");
    const user = await mount();
    await user.click(await screen.findByText("Чат A"));
    await screen.findByText("старое");
    await user.type(input(), "черновик");
    const trash = (title: string) => within(row(title)).getByRole("button");

    confirm.mockReturnValueOnce(false);
    await user.click(trash("Чат A"));
    expect(confirm).toHaveBeenCalledWith("Удалить чат?");
    expect(service.deleteChat).not.toHaveBeenCalled();

    confirm.mockReturnValueOnce(true);
    await user.click(trash("Чат B"));
    expect(service.deleteChat).toHaveBeenCalledWith("B");
    expect(service.loadChat).toHaveBeenCalledTimes(1);
    expect(screen.getByText("старое")).toBeTruthy();

    const refreshes = service.listChats.mock.calls.length;
    confirm.mockReturnValueOnce(true);
    await user.click(trash("Чат A"));
    await waitFor(() => expect(service.listChats.mock.calls.length).toBe(refreshes + 1));
    expect(screen.queryByText("старое")).toBeNull();
    expect(input().value).toBe("");
    const stream = holdStream(service.streamChat);
    await send(user, "новое");
    expect(stream.request().sessionId).toBe("s-2");
    await stream.finish();
  });

  it("a deletion that gets no answer changes nothing", async () => {
    service.listChats.mockResolvedValue([{ id: "A", title: "Чат A", updatedAt: 1 }]);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    service.deleteChat.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    const user = await mount();
    await user.click(await screen.findByText("Чат A"));
    const refreshes = service.listChats.mock.calls.length;
    await user.click(within(row("Чат A")).getByRole("button"));
    await act(async () => {});
    expect(service.listChats.mock.calls.length).toBe(refreshes);
    expect(row("Чат A").className).toContain("bg-surface text-fg");
  });
});
