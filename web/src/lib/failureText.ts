// The text of a rejected call: the desktop side rejects with a plain string, the browser with an Error.
export function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
