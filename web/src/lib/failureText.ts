// The text of a failure as the user sees it: an error's message (a DOMException's included, which
// not every engine makes an Error), else the value as text. The desktop side rejects with plain
// strings, the browser and the service client with errors.
export function failureText(error: unknown): string {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === "string" ? message : String(error);
}
