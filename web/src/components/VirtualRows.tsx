import { useCallback, useLayoutEffect, useRef, useState, type CSSProperties, type FocusEvent, type ReactNode } from "react";
import { windowRows } from "../lib/virtualRows";
import { useMeasure } from "../lib/useMeasure";

interface Props {
  count: number;
  // Every row has this height in pixels, so no row is ever measured.
  rowHeight: number;
  // Rows drawn beyond each edge of the view, so keyboard focus always has a next row to move to.
  overscan?: number;
  // Space above the first row and below the last.
  padding?: number;
  // Space kept free above the rows for an overlay; when it changes the rows stay where they are on
  // screen, so nothing moves under the pointer, and scrolling up shows what the overlay covers.
  topInset?: number;
  className?: string;
  testId?: string;
  row: (index: number, style: CSSProperties) => ReactNode;
  children?: ReactNode;
}

// A scrolling list that puts only the rows in view (and a margin) into the page.
export function VirtualRows({ count, rowHeight, overscan = 8, padding = 0, topInset = 0, className, testId, row, children }: Props) {
  const scroller = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(0);
  // A row that holds the focus stays in the page while scrolled out of view, so the focus stays.
  const [focused, setFocused] = useState<number | null>(null);
  const inset = useRef(topInset);

  const measure = useCallback((el: HTMLDivElement) => {
    setTop(el.scrollTop);
    // Before layout (and in a document without layout) the window's height bounds the view.
    setHeight(el.clientHeight || window.innerHeight);
  }, []);
  useMeasure(scroller, measure);

  useLayoutEffect(() => {
    const el = scroller.current;
    const delta = topInset - inset.current;
    inset.current = topInset;
    if (!el || delta === 0) return;
    el.scrollTop += delta;
    measure(el);
  }, [topInset, measure]);

  const onFocus = (event: FocusEvent<HTMLDivElement>) => {
    const index = event.target.closest<HTMLElement>("[data-index]")?.dataset.index;
    setFocused(index === undefined ? null : Number(index));
  };
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setFocused(null);
  };

  const offset = padding + topInset;
  const [first, last] = windowRows({ count, rowHeight, overscan, offset, top, height });
  const indices: number[] = [];
  if (focused !== null && focused < first && focused < count) indices.push(focused);
  for (let i = first; i < last; i++) indices.push(i);
  if (focused !== null && focused >= last && focused < count) indices.push(focused);

  // While an overlay is up the list can always scroll by its height, however few the rows.
  const rows = offset + count * rowHeight + (count > 0 ? padding : 0);
  const content = Math.max(rows, topInset > 0 ? height + topInset : 0);

  return (
    <div ref={scroller} data-testid={testId} className={className} onScroll={(event) => measure(event.currentTarget)} onFocus={onFocus} onBlur={onBlur}>
      <div style={{ position: "relative", height: content }}>
        {indices.map((i) =>
          row(i, { position: "absolute", top: offset + i * rowHeight, left: 0, right: 0, height: rowHeight }),
        )}
      </div>
      {children}
    </div>
  );
}
