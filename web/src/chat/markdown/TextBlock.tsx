import { formatInline, textLines } from "./markdown";

const headingClass = {
  1: "mb-1 mt-2 text-[18px] font-semibold",
  2: "mb-1 mt-2 text-[16px] font-semibold",
  3: "mb-0.5 mt-1.5 text-[14px] font-semibold",
  4: "mb-0.5 mt-1.5 text-[14px] font-semibold",
} as const;

// formatInline escapes the text before it adds its own elements: its output is the only markup
// built from an answer.
function inline(text: string) {
  return { __html: formatInline(text) };
}

export function TextBlock({ content }: { content: string }) {
  return (
    <>
      {textLines(content).map((line, i) => {
        switch (line.kind) {
          case "list":
            return (
              <ul key={i} className="my-1.5 list-disc space-y-0.5 pl-5">
                {line.items.map((item, j) => (
                  <li key={j} dangerouslySetInnerHTML={inline(item)} />
                ))}
              </ul>
            );
          case "heading":
            return <div key={i} className={headingClass[line.level]} dangerouslySetInnerHTML={inline(line.text)} />;
          case "spacer":
            return <div key={i} className="h-2" />;
          case "paragraph":
            return <p key={i} className="my-0.5 leading-relaxed" dangerouslySetInnerHTML={inline(line.text)} />;
        }
      })}
    </>
  );
}
