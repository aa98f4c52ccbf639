import { useMemo } from "react";
import { splitBlocks } from "./markdown";
import { CodeBlock } from "./CodeBlock";
import { TextBlock } from "./TextBlock";

// Rebuilt from the whole text at each change, so a streaming answer is formatted as far as it
// has arrived; the blocks are split again only when the text changes.
export function MarkdownMessage({ text }: { text: string }) {
  const blocks = useMemo(() => splitBlocks(text), [text]);
  return (
    <div className="break-words text-[15px]">
      {blocks.map((block, i) =>
        block.kind === "code" ? (
          <CodeBlock key={i} content={block.content} lang={block.lang ?? ""} />
        ) : (
          <TextBlock key={i} content={block.content} />
        ),
      )}
    </div>
  );
}
