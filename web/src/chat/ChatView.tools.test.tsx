import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import * as api from "../lib/serviceApi";
import { ChatView } from "./ChatView";
import { holdStream } from "./chatTestSupport";

vi.mock("../lib/serviceApi", async () => (await import("./chatTestSupport")).serviceStandIn());
const service = vi.mocked(api);

let alert: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.clearAllMocks();
  service.newSessionId.mockReturnValue("s-1");
  service.listChats.mockResolvedValue([]);
  service.listModels.mockResolvedValue([]);
  alert = vi.spyOn(window, "alert").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const input = () => screen.getByRole("textbox") as HTMLTextAreaElement;
const chooser = () => document.querySelector('input[type="file"]') as HTMLInputElement;
const file = (name: string) => new File(["x"], name, { type: "text/plain" });

async function mount() {
  const user = userEvent.setup();
  render(<ChatView />);
  await waitFor(() => expect(service.listModels).toHaveBeenCalled());
  return user;
}

describe("attachments", () => {
  it("uploads one after another; the second failing stops the third", async () => {
    service.uploadFile
      .mockResolvedValueOnce({ fileId: "f1", name: "one.txt", markdown: "первый" })
      .mockRejectedValueOnce(new Error("Загрузка не удалась (413)"));
    const user = await mount();
    expect(chooser().accept).toBe(".pdf,.txt,.md,.json,.csv,.docx,.xlsx,.png,.jpg,.jpeg,.webp");
    expect(chooser().multiple).toBe(true);
    await user.upload(chooser(), [file("one.txt"), file("two.txt"), file("three.txt")]);
    await waitFor(() => expect(alert).toHaveBeenCalledWith("Загрузка не удалась (413)"));
    expect(service.uploadFile).toHaveBeenCalledTimes(2);
    expect(service.uploadFile.mock.calls.map(([f]) => f.name)).toEqual(["one.txt", "two.txt"]);
    expect(screen.getByText("📎 one.txt")).toBeTruthy();
    expect(screen.queryByText(/two\.txt/)).toBeNull();
    expect(alert).toHaveBeenCalledTimes(1);
    expect(chooser().value).toBe("");
    expect(screen.getByTitle("Прикрепить файл")).toHaveProperty("disabled", false);
  });

  it("shows a spinner and disables attach, picture and voice while uploading", async () => {
    let finish: (a: api.Attachment) => void = () => {};
    service.uploadFile.mockImplementationOnce(() => new Promise((resolve) => (finish = resolve)));
    const user = await mount();
    await user.upload(chooser(), [file("a.txt")]);
    for (const title of ["Прикрепить файл", "Сгенерировать картинку (введите описание)", "Голосовой ввод"])
      expect(screen.getByTitle(title)).toHaveProperty("disabled", true);
    expect(screen.getByTitle("Прикрепить файл").querySelector(".animate-spin")).not.toBeNull();
    await act(async () => finish({ fileId: "f", name: "a.txt" }));
    expect(screen.getByTitle("Голосовой ввод")).toHaveProperty("disabled", false);
  });

  it("sends the attachments with the message and clears them; removal drops every chip of a file id", async () => {
    service.uploadFile
      .mockResolvedValueOnce({ fileId: "f1", name: "notes.md", markdown: "# Заметки" })
      .mockResolvedValueOnce({ fileId: "f2", name: "pic.png" })
      .mockResolvedValueOnce({ fileId: "f2", name: "pic-again.png" });
    const user = await mount();
    await user.upload(chooser(), [file("notes.md"), file("pic.png"), file("pic-again.png")]);
    await screen.findByText("📎 pic-again.png");
    await user.click(screen.getByText("📎 pic.png").querySelector("button")!);
    expect(screen.queryByText("📎 pic-again.png")).toBeNull();
    // Attachments alone make the message worth sending.
    expect(screen.getByTitle("Отправить")).toHaveProperty("disabled", false);

    const stream = holdStream(service.streamChat);
    await user.click(screen.getByTitle("Отправить"));
    expect(stream.request().message).toBe("📎 notes.md (file_id: f1)\n\n# Заметки");
    expect(screen.getByText("📎notes.md")).toBeTruthy();
    expect(screen.queryByText("📎 notes.md")).toBeNull();
    await stream.finish();

    service.uploadFile.mockResolvedValueOnce({ fileId: "f3", name: "data.csv" });
    await user.upload(chooser(), [file("data.csv")]);
    await screen.findByText("📎 data.csv");
    const second = holdStream(service.streamChat);
    await user.type(input(), " посмотри {Enter}");
    expect(second.request().message).toBe("посмотри\n\n📎 data.csv (file_id: f3)");
    expect(screen.getByText("посмотри  📎data.csv", { normalizer: (s) => s })).toBeTruthy();
    await second.finish();
  });

  it("an upload that ends after a send stays for the next message", async () => {
    let finish: (a: api.Attachment) => void = () => {};
    service.uploadFile.mockImplementationOnce(() => new Promise((resolve) => (finish = resolve)));
    const user = await mount();
    await user.upload(chooser(), [file("late.txt")]);
    const stream = holdStream(service.streamChat);
    await user.type(input(), "сейчас{Enter}");
    expect(stream.request().message).toBe("сейчас");
    await act(async () => finish({ fileId: "f9", name: "late.txt" }));
    expect(screen.getByText("📎 late.txt")).toBeTruthy();
    await stream.finish();
  });
});

describe("pictures", () => {
  const pictureButton = () => screen.getByTitle("Сгенерировать картинку (введите описание)");

  it("asks for a description when the input is blank and keeps the input", async () => {
    const user = await mount();
    await user.type(input(), "   ");
    await user.click(pictureButton());
    expect(alert).toHaveBeenCalledWith("Введите описание картинки, затем нажмите 🖼");
    expect(service.generateImage).not.toHaveBeenCalled();
    expect(input().value).toBe("   ");
  });

  it("shows the generated picture, keeping the session and the attachments", async () => {
    let finish: (v: api.GeneratedImage) => void = () => {};
    service.generateImage.mockImplementationOnce(() => new Promise((resolve) => (finish = resolve)));
    service.uploadFile.mockResolvedValueOnce({ fileId: "f1", name: "ref.png" });
    const user = await mount();
    await user.upload(chooser(), [file("ref.png")]);
    await screen.findByText("📎 ref.png");
    await user.type(input(), " кот в шляпе ");
    await user.click(pictureButton());
    expect(service.generateImage).toHaveBeenCalledWith("кот в шляпе");
    expect(input().value).toBe("");
    expect(screen.getByText("🎨 кот в шляпе")).toBeTruthy();
    expect(screen.getByText("Думаю…")).toBeTruthy();
    expect(pictureButton()).toHaveProperty("disabled", true);
    expect(pictureButton().querySelector(".animate-spin")).not.toBeNull();
    // A streamed answer may run beside the picture.
    expect(screen.getByTitle("Отправить")).toBeTruthy();
    await act(async () => finish({ url: "https://cdn.test/cat.png", provider: "p", model: "m" }));
    const img = screen.getByAltText("Сгенерировано") as HTMLImageElement;
    expect(img.src).toBe("https://cdn.test/cat.png");
    expect(screen.queryByTitle("Озвучить")).toBeNull();
    expect(screen.getByText("📎 ref.png")).toBeTruthy();
    expect(service.listChats).toHaveBeenCalledTimes(1);
    expect(pictureButton()).toHaveProperty("disabled", false);
  });

  it("shows the failure as the answer; an empty address shows nothing", async () => {
    service.generateImage
      .mockRejectedValueOnce(new Error("Генерация не удалась (500)"))
      .mockResolvedValueOnce({ url: "", provider: null, model: null });
    const user = await mount();
    await user.type(input(), "один");
    await user.click(pictureButton());
    expect(await screen.findByText("⚠️ Генерация не удалась (500)")).toBeTruthy();
    await user.type(input(), "два");
    await user.click(pictureButton());
    await screen.findByText("🎨 два");
    await waitFor(() => expect(screen.queryByText("Думаю…")).toBeNull());
    expect(screen.queryByAltText("Сгенерировано")).toBeNull();
  });
});

// A recorder that hands over its chunks when stopped, as the browser's does.
class RecorderStandIn {
  static last: RecorderStandIn | undefined;
  state: "inactive" | "recording" = "inactive";
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  constructor(readonly stream: MediaStream) {
    RecorderStandIn.last = this;
  }
  start() {
    this.state = "recording";
  }
  stop() {
    this.state = "inactive";
    this.ondataavailable?.({ data: new Blob([]) });
    this.ondataavailable?.({ data: new Blob(["voice"]) });
    this.onstop?.();
  }
}

function microphone() {
  const track = { stop: vi.fn() };
  const stream = { getTracks: () => [track] } as unknown as MediaStream;
  const getUserMedia = vi.fn(async () => stream);
  vi.stubGlobal("navigator", { ...navigator, mediaDevices: { getUserMedia } });
  vi.stubGlobal("MediaRecorder", RecorderStandIn);
  return { track, getUserMedia };
}

describe("voice input", () => {
  const voice = () => screen.getByTitle("Голосовой ввод");

  it("records, releases the microphone at stop, and appends the transcript after a blank", async () => {
    const { track, getUserMedia } = microphone();
    service.transcribe.mockResolvedValueOnce(" и ещё ");
    const user = await mount();
    await user.type(input(), "начало");
    await user.click(voice());
    expect(getUserMedia).toHaveBeenCalledWith({ audio: true });
    expect(screen.getByPlaceholderText("Идёт запись…")).toBeTruthy();
    expect(voice().className).toContain("text-danger");
    expect(track.stop).not.toHaveBeenCalled();
    await user.click(voice());
    expect(track.stop).toHaveBeenCalled();
    expect(screen.getByPlaceholderText("Сообщение…")).toBeTruthy();
    const [blob] = service.transcribe.mock.calls[0];
    expect(blob.type).toBe("audio/webm");
    expect(blob.size).toBe(5);
    await waitFor(() => expect(input().value).toBe("начало  и ещё "));
  });

  it("an empty input becomes the transcript; a blank transcript leaves the input", async () => {
    microphone();
    service.transcribe.mockResolvedValueOnce("привет").mockResolvedValueOnce("  ");
    const user = await mount();
    await user.click(voice());
    await user.click(voice());
    await waitFor(() => expect(input().value).toBe("привет"));
    await user.click(voice());
    await user.click(voice());
    await waitFor(() => expect(service.transcribe).toHaveBeenCalledTimes(2));
    await act(async () => {});
    expect(input().value).toBe("привет");
  });

  it("shows a message box without a microphone, and for a failed transcription", async () => {
    vi.stubGlobal("navigator", {
      ...navigator,
      mediaDevices: { getUserMedia: vi.fn(async () => Promise.reject(new DOMException("denied", "NotAllowedError"))) },
    });
    const user = await mount();
    await user.click(voice());
    expect(alert).toHaveBeenCalledWith("Нет доступа к микрофону");
    expect(screen.getByPlaceholderText("Сообщение…")).toBeTruthy();

    microphone();
    service.transcribe.mockRejectedValueOnce(new Error("Распознавание не удалось (503)"));
    await user.click(voice());
    await user.click(voice());
    await waitFor(() => expect(alert).toHaveBeenCalledWith("Распознавание не удалось (503)"));
  });

  it("releases the microphone when the recorder cannot be had", async () => {
    const { track } = microphone();
    vi.stubGlobal(
      "MediaRecorder",
      class {
        constructor() {
          throw new DOMException("no recorder", "NotSupportedError");
        }
      },
    );
    const user = await mount();
    await user.click(voice());
    expect(alert).toHaveBeenCalledWith("Нет доступа к микрофону");
    expect(track.stop).toHaveBeenCalled();
  });

  it("may record while an answer streams", async () => {
    microphone();
    const user = await mount();
    const stream = holdStream(service.streamChat);
    await user.type(input(), "q{Enter}");
    await user.click(voice());
    expect(screen.getByPlaceholderText("Идёт запись…")).toBeTruthy();
    await stream.finish();
  });
});

describe("speech playback", () => {
  function audioStandIn(play: () => Promise<void> = async () => {}) {
    const made: { src: string; play: ReturnType<typeof vi.fn>; pause: ReturnType<typeof vi.fn>; ended: () => void }[] = [];
    vi.stubGlobal(
      "Audio",
      class {
        listeners: Record<string, () => void> = {};
        play = vi.fn(play);
        pause = vi.fn();
        constructor(readonly src: string) {
          made.push({ src, play: this.play, pause: this.pause, ended: () => this.listeners.ended?.() });
        }
        addEventListener(name: string, listener: () => void) {
          this.listeners[name] = listener;
        }
      },
    );
    let next = 0;
    const createObjectURL = vi.fn(() => `blob:speech-${++next}`);
    const revokeObjectURL = vi.fn();
    vi.stubGlobal("URL", Object.assign(URL, { createObjectURL, revokeObjectURL }));
    return { made, createObjectURL, revokeObjectURL };
  }

  async function answer(user: ReturnType<typeof userEvent.setup>, text: string) {
    const stream = holdStream(service.streamChat);
    await user.type(input(), "q{Enter}");
    stream.emit({ type: "done", text });
    await stream.finish();
  }

  it("a one-character answer has no Озвучить", async () => {
    const user = await mount();
    await answer(user, "!");
    expect(screen.getByText("!")).toBeTruthy();
    expect(screen.queryByTitle("Озвучить")).toBeNull();
  });

  it("plays the answer, pauses the previous speech and releases the address at the end", async () => {
    const { made, revokeObjectURL } = audioStandIn();
    const audio = new Blob(["mp3"], { type: "audio/mpeg" });
    service.speak.mockResolvedValue(audio);
    const user = await mount();
    await answer(user, "Ответ **готов**");
    await user.click(screen.getByTitle("Озвучить"));
    expect(service.speak).toHaveBeenCalledWith("Ответ **готов**");
    await waitFor(() => expect(made).toHaveLength(1));
    expect(made[0].src).toBe("blob:speech-1");
    expect(made[0].play).toHaveBeenCalled();
    await user.click(screen.getByTitle("Озвучить"));
    await waitFor(() => expect(made).toHaveLength(2));
    expect(made[0].pause).toHaveBeenCalled();
    expect(revokeObjectURL).not.toHaveBeenCalled();
    made[1].ended();
    expect(revokeObjectURL).toHaveBeenCalledWith("blob:speech-2");
  });

  it("shows a message box when speech cannot be had or not started", async () => {
    const { revokeObjectURL } = audioStandIn(async () => Promise.reject(new DOMException("blocked", "NotAllowedError")));
    service.speak.mockRejectedValueOnce(new Error("TTS не удался (500)")).mockResolvedValueOnce(new Blob(["x"]));
    const user = await mount();
    await answer(user, "Два слова");
    fireEvent.click(screen.getByTitle("Озвучить"));
    await waitFor(() => expect(alert).toHaveBeenCalledWith("TTS не удался (500)"));
    fireEvent.click(screen.getByTitle("Озвучить"));
    await waitFor(() => expect(alert).toHaveBeenCalledWith("blocked"));
    expect(revokeObjectURL).toHaveBeenCalledWith("blob:speech-1");
  });
});
