// Which rows of a list of fixed-height rows a view shows.

export interface RowWindow {
  count: number;
  rowHeight: number;
  // Rows beyond each edge of the view that are drawn as well.
  overscan: number;
  // Pixels above the first row.
  offset: number;
  // The view: its scroll position and height in pixels.
  top: number;
  height: number;
}

// The half-open range [first, last) of the rows to draw.
export function windowRows({ count, rowHeight, overscan, offset, top, height }: RowWindow): [number, number] {
  const clamp = (n: number) => Math.min(count, Math.max(0, n));
  const first = clamp(Math.floor((top - offset) / rowHeight) - overscan);
  const last = clamp(Math.ceil((top + height - offset) / rowHeight) + overscan);
  return [first, Math.max(first, last)];
}
