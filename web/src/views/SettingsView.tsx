// The tab's view comes with its own change; until then the tab shows an empty body.
export function SettingsView() {
  return <div className="flex-1" />;
}
