import { hasDesktopBridge, invoke } from "./desktopBridge";

// Copies the page's sign-in to the desktop side's runtime link; null clears the link's token.
// Outside the program's window there is no link; a failure is only a warning and never rejects.
export async function syncRuntimeToken(token: string | null): Promise<void> {
  if (!hasDesktopBridge()) return;
  try {
    if (token !== null) await invoke("runtime_set_token", { token });
    else await invoke("runtime_clear_token");
  } catch (error) {
    console.warn("runtime token sync failed", error);
  }
}
