// The chat input's tools: attachments, picture generation, voice input and speech playback.
import { useEffect, useRef, useState, type Dispatch } from "react";
import { generateImage, speak, transcribe, uploadFile } from "../lib/serviceApi";
import type { ChatMessage } from "./messages";
import type { ChatAction } from "./session";
import { failureText } from "../lib/failureText";

export type BusyKind = null | "file" | "image" | "voice";

export const ACCEPTED_FILES = ".pdf,.txt,.md,.json,.csv,.docx,.xlsx,.png,.jpg,.jpeg,.webp";

interface Shared {
  input: string;
  streaming: boolean;
  dispatch: Dispatch<ChatAction>;
}

interface Recording {
  recorder: MediaRecorder;
  stream: MediaStream;
}

function releaseMicrophone(stream: MediaStream) {
  for (const track of stream.getTracks()) track.stop();
}

export function useChatTools({ input, streaming, dispatch }: Shared) {
  const [busy, setBusy] = useState<BusyKind>(null);
  const [recording, setRecording] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const running = useRef<Recording | null>(null);
  const speech = useRef<HTMLAudioElement | null>(null);

  // Leaving the tab while recording releases the microphone; that recording is not transcribed.
  useEffect(
    () => () => {
      const current = running.current;
      running.current = null;
      if (!current) return;
      current.recorder.onstop = null;
      if (current.recorder.state !== "inactive") current.recorder.stop();
      releaseMicrophone(current.stream);
    },
    [],
  );

  const updateMessage = (id: string, change: Partial<ChatMessage>) => dispatch({ type: "update", id, change: () => change });

  const chooseFiles = () => fileInput.current?.click();

  // One after another in the chooser's order; the first failure stops the rest.
  const attachFiles = async (files: File[]) => {
    if (files.length === 0) return;
    setBusy("file");
    try {
      for (const file of files) {
        const attachment = await uploadFile(file);
        dispatch({ type: "attachments", attachments: (list) => [...list, attachment] });
      }
    } catch (error) {
      alert(failureText(error));
    } finally {
      setBusy(null);
      if (fileInput.current) fileInput.current.value = "";
    }
  };

  // The picture stays on screen only: it does not enter the service's conversation.
  const requestImage = async () => {
    if (busy !== null || streaming) return;
    const prompt = input.trim();
    if (!prompt) {
      alert("Введите описание картинки, затем нажмите 🖼");
      return;
    }
    dispatch({ type: "input", input: "" });
    const now = Date.now();
    const answerId = `img-${now}`;
    const asked: ChatMessage[] = [
      { id: `u-${now}`, role: "user", text: `🎨 ${prompt}` },
      { id: answerId, role: "assistant", text: "", streaming: true },
    ];
    dispatch({ type: "append", messages: asked });
    setBusy("image");
    try {
      const image = await generateImage(prompt);
      updateMessage(answerId, { imageUrl: image.url, streaming: false });
    } catch (error) {
      updateMessage(answerId, { text: `⚠️ ${failureText(error)}`, streaming: false });
    } finally {
      setBusy(null);
    }
  };

  const transcribeRecording = async (chunks: Blob[]) => {
    setBusy("voice");
    try {
      const text = await transcribe(new Blob(chunks, { type: "audio/webm" }));
      if (text.trim()) dispatch({ type: "input", input: (current) => (current === "" ? text : `${current} ${text}`) });
    } catch (error) {
      alert(failureText(error));
    } finally {
      setBusy(null);
    }
  };

  const toggleRecording = async () => {
    if (running.current) {
      running.current.recorder.stop();
      return;
    }
    let stream: MediaStream | undefined;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const recorder = new MediaRecorder(stream);
      const chunks: Blob[] = [];
      const microphone = stream;
      recorder.ondataavailable = (event) => {
        if (event.data.size > 0) chunks.push(event.data);
      };
      recorder.onstop = () => {
        releaseMicrophone(microphone);
        running.current = null;
        setRecording(false);
        void transcribeRecording(chunks);
      };
      recorder.start();
      running.current = { recorder, stream };
      setRecording(true);
    } catch {
      // A microphone without a recorder is not kept open.
      if (stream) releaseMicrophone(stream);
      alert("Нет доступа к микрофону");
    }
  };

  const playAnswer = async (text: string) => {
    speech.current?.pause();
    let address: string | undefined;
    try {
      const audio = await speak(text);
      address = URL.createObjectURL(audio);
      const playing = new Audio(address);
      const release = address;
      playing.addEventListener("ended", () => URL.revokeObjectURL(release));
      speech.current = playing;
      await playing.play();
    } catch (error) {
      if (address) URL.revokeObjectURL(address);
      alert(failureText(error));
    }
  };

  return { busy, recording, fileInput, chooseFiles, attachFiles, requestImage, toggleRecording, playAnswer };
}
