export default function App() {
  return <div className="h-full w-full bg-bg text-fg" />;
}
