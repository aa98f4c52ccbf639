// The chat view's pure steps: composing a message with its attachments and applying the answer
// stream's events.
import type { Attachment, StreamEvent } from "../lib/serviceApi";

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  text: string;
  streaming?: boolean;
  imageUrl?: string;
}

// Counted in UTF-16 code units, as String.prototype.slice counts.
export const ATTACHMENT_MARKDOWN_LIMIT = 12_000;

function attachmentPart(attachment: Attachment): string {
  const head = `📎 ${attachment.name} (file_id: ${attachment.fileId})`;
  const markdown = (attachment.markdown ?? "").trim();
  if (!markdown) return head;
  const body =
    markdown.length > ATTACHMENT_MARKDOWN_LIMIT
      ? `${markdown.slice(0, ATTACHMENT_MARKDOWN_LIMIT)}\n\n…(truncated)`
      : markdown;
  return `${head}\n\n${body}`;
}

// `text` is the input, already trimmed.
export function composeMessage(text: string, attachments: Attachment[]): string {
  if (attachments.length === 0) return text;
  return `${text}\n\n${attachments.map(attachmentPart).join("\n\n---\n\n")}`.trim();
}

// The user's message as the conversation shows it.
export function shownMessage(text: string, attachments: Attachment[]): string {
  if (attachments.length === 0) return text;
  return `${text}  ${attachments.map((a) => `📎${a.name}`).join(" ")}`.trim();
}

export function applyStreamEvent(text: string, event: StreamEvent): string {
  const value = event.text;
  if (typeof value !== "string") return text;
  switch (event.type) {
    case "token":
      return text + value;
    case "assistant_message":
      return value;
    case "done":
      return value === "" ? text : value;
    case "error":
      return `${text}\n\n⚠️ ${value}`;
    default:
      return text;
  }
}
