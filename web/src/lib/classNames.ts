// Joins the truthy arguments with one blank: the page's way of writing conditional class lists.
export function classNames(...values: unknown[]): string {
  return values.filter(Boolean).join(" ");
}
