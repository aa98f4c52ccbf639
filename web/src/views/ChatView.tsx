// The tab's view comes with its own change; until then the tab shows an empty body.
export function ChatView() {
  return <div className="flex-1" />;
}
