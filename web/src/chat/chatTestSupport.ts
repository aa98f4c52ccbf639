// Stand-ins shared by the chat view's tests: a held answer stream and a counter of session ids.
import { act } from "@testing-library/react";
import { vi } from "vitest";
import type { StreamChatRequest, StreamEvent } from "../lib/serviceApi";

export const serviceStandIn = () => ({
  listChats: vi.fn(async () => []),
  listModels: vi.fn(async () => []),
  loadChat: vi.fn(async () => []),
  deleteChat: vi.fn(async () => {}),
  streamChat: vi.fn(),
  newSessionId: vi.fn(),
  generateImage: vi.fn(),
  uploadFile: vi.fn(),
  transcribe: vi.fn(),
  speak: vi.fn(),
});

export interface HeldStream {
  request: () => StreamChatRequest;
  emit: (...events: StreamEvent[]) => void;
  finish: () => Promise<void>;
  fail: (error: unknown) => Promise<void>;
}

// The next streamChat call waits until the test ends it; an abort rejects it as the browser does.
export function holdStream(streamChat: ReturnType<typeof vi.fn>): HeldStream {
  let request: StreamChatRequest | undefined;
  let resolve = () => {};
  let reject: (error: unknown) => void = () => {};
  streamChat.mockImplementationOnce(
    (r: StreamChatRequest) =>
      new Promise<void>((res, rej) => {
        request = r;
        resolve = res;
        reject = rej;
        r.signal?.addEventListener("abort", () => rej(new DOMException("The user aborted a request.", "AbortError")));
      }),
  );
  return {
    request: () => {
      if (!request) throw new Error("streamChat was not called");
      return request;
    },
    emit: (...events) =>
      act(() => {
        for (const event of events) request!.onEvent(event);
      }),
    finish: () => act(async () => resolve()),
    fail: (error) => act(async () => reject(error)),
  };
}
