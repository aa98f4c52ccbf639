import { AppShell } from "./components/AppShell";
import { AuthProvider } from "./components/AuthProvider";

export function App() {
  return (
    <AuthProvider>
      <AppShell />
    </AuthProvider>
  );
}
