import { useEffect, useRef, useState, type RefObject } from "react";
import { Check, Copy } from "lucide-react";
import { classNames } from "../../lib/classNames";
import { useMeasure } from "../../lib/useMeasure";

// Whether a line of the box is longer than the box. Inside the chat's scrolling column the webview
// leaves no room for the scroll bar of a box that scrolls only when it must: the bar falls below
// the box, where the frame clips it. A box that always scrolls gets its room.
function useWide(box: RefObject<HTMLElement | null>, content: string): boolean {
  const [wide, setWide] = useState(false);
  useMeasure(box, (el) => setWide(el.scrollWidth > el.clientWidth), content);
  return wide;
}

// The content is shown and copied as plain text, never as markup.
export function CodeBlock({ content, lang }: { content: string; lang: string }) {
  const [copied, setCopied] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const body = useRef<HTMLPreElement>(null);
  const wide = useWide(body, content);

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const copy = () => {
    // The label does not wait for the clipboard's answer.
    navigator.clipboard?.writeText(content).catch((error: unknown) => console.warn("clipboard write failed", error));
    setCopied(true);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setCopied(false);
    }, 1200);
    timers.current.add(timer);
  };

  return (
    <div className="my-2 overflow-hidden rounded-lg border border-border/60 bg-[#0a0c11]">
      <div className="flex items-center justify-between border-b border-border/60 px-3 py-1.5 text-[11px] text-muted">
        <span className="font-mono">{lang || "code"}</span>
        <button type="button" onClick={copy} className="flex items-center gap-1 transition-colors hover:text-fg">
          {copied ? <Check size={12} /> : <Copy size={12} />}
          {copied ? "Скопировано" : "Копировать"}
        </button>
      </div>
      <pre
        ref={body}
        className={classNames("p-3 font-mono text-[13px] leading-relaxed", wide ? "overflow-x-scroll" : "overflow-x-auto")}
      >
        <code>{content}</code>
      </pre>
    </div>
  );
}
