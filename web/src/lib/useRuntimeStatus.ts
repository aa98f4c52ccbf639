import { useEffect, useRef, useState } from "react";
import { invoke, listen, type RuntimeStatus, type UnlistenFn } from "./desktopBridge";

export interface RuntimeStatusHandlers {
  // Runs after the status request has answered, while the follow-up is still on; a failure in it
  // counts as the request's.
  answered?: (status: RuntimeStatus, live: () => boolean) => Promise<void> | void;
  failed: (failure: unknown, live: () => boolean) => void;
}

// Follows the runtime link's status while `follow` holds: the last status heard, or null before
// any. The subscription goes out before the status request, so that no change falls between the
// two; once an event has come, it is newer than any answer still on its way.
export function useRuntimeStatus(follow: boolean, handlers: RuntimeStatusHandlers): RuntimeStatus | null {
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const latest = useRef(handlers);
  useEffect(() => {
    latest.current = handlers;
  });

  useEffect(() => {
    if (!follow) return;
    let live = true;
    const isLive = () => live;
    let heard = false;
    let unlisten: UnlistenFn | null = null;
    listen<RuntimeStatus>("runtime:status", (event) => {
      if (!live) return;
      heard = true;
      setStatus(event.payload);
    })
      .then((remove) => {
        if (live) unlisten = remove;
        else remove();
      })
      .catch((failure) => console.warn("runtime:status listen failed", failure));
    void (async () => {
      try {
        const current = await invoke<RuntimeStatus>("runtime_get_status");
        if (!live) return;
        if (!heard) setStatus(current);
        await latest.current.answered?.(current, isLive);
      } catch (failure) {
        latest.current.failed(failure, isLive);
      }
    })();
    return () => {
      live = false;
      unlisten?.();
    };
  }, [follow]);

  return status;
}
