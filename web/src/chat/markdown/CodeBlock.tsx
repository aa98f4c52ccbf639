import { useEffect, useRef, useState } from "react";
import { Check, Copy } from "lucide-react";

// The content is shown and copied as plain text, never as markup.
export function CodeBlock({ content, lang }: { content: string; lang: string }) {
  const [copied, setCopied] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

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
      <pre className="overflow-x-auto p-3 font-mono text-[13px] leading-relaxed">
        <code>{content}</code>
      </pre>
    </div>
  );
}
