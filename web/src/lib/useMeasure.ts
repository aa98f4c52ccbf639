import { useLayoutEffect, useRef, type RefObject } from "react";

// Calls `measure` with the element before the browser paints, again whenever `key` changes, and
// whenever the element changes size (where the browser can tell).
export function useMeasure<T extends HTMLElement>(ref: RefObject<T | null>, measure: (el: T) => void, key?: unknown) {
  const latest = useRef(measure);
  useLayoutEffect(() => {
    latest.current = measure;
  });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    latest.current(el);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => latest.current(el));
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref, key]);
}
