/*
 * Holds the page-side scripts as raw JavaScript strings. The bridge, in the page world, turns
 * invoke calls into a "__velmora_call__" DOM event carrying JSON text. The relay, in the private
 * world of the top frame, forwards that text to the message handler. Answers and events come back
 * through __VELMORA_DELIVER__, which matches them to pending calls and registered callbacks. The
 * alert and link scripts use the installed bridge and do nothing without it.
 */
#include "host/page_scripts.h"

namespace velmora::host::scripts {

// The random doc number tags every call, and deliver skips answers and listener entries tagged
// with another number. JSON, dispatchEvent, CustomEvent and Promise.allSettled are captured up
// front, so later reassignment by the page does not change the bridge. An answer with an unknown
// or settled call id is ignored, and a parse failure rejects the call. A payload is parsed once,
// only when a listener here matches, and a once callback is removed before it runs. Listener
// promises are gathered into one that deliver returns.
const char* const kBridge = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, "__VELMORA__")) return;
  const doc = crypto.getRandomValues(new Uint32Array(1))[0];
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Call = CustomEvent;
  const settle = Promise.allSettled.bind(Promise);
  const callbacks = new Map();
  const pending = new Map();
  let nextCallback = 1;
  let nextCall = 1;
  const report = (error) => setTimeout(() => { throw error; });
  const transformCallback = (fn, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    // The desktop side could not answer a call without a name: it would never settle.
    if (typeof cmd !== "string") {
      reject("invalid command name: expected a string, got " + typeof cmd);
      return;
    }
    const id = nextCall++;
    let text;
    try {
      text = stringify({ doc, id, cmd, args });
    } catch (error) {
      reject(String(error));
      return;
    }
    pending.set(id, { resolve, reject });
    dispatch.call(window, new Call("__velmora_call__", { detail: text }));
  });
  // [0, doc, id, ok, text] answers a call; [1, event, payload, [doc, eventId, handler, ...]]
  // is one emitted event for its listeners. A listener that returns a promise has not taken its
  // event until the promise settles: the desktop side holds back more of the same until then.
  const deliver = (items) => {
    const held = [];
    for (const item of items) {
      try {
        if (item[0] === 0) {
          if (item[1] !== doc) continue;
          const call = pending.get(item[2]);
          if (!call) continue;
          pending.delete(item[2]);
          if (!item[3]) {
            call.reject(item[4]);
            continue;
          }
          let value;
          try {
            value = parse(item[4]);
          } catch (error) {
            call.reject(String(error));
            continue;
          }
          call.resolve(value);
          continue;
        }
        const listeners = item[3];
        let payload;
        let parsed = false;
        for (let i = 0; i < listeners.length; i += 3) {
          if (listeners[i] !== doc) continue;
          const callback = callbacks.get(listeners[i + 2]);
          if (!callback) continue;
          if (!parsed) {
            payload = parse(item[2]);
            parsed = true;
          }
          if (callback.once) callbacks.delete(listeners[i + 2]);
          try {
            const result = callback.fn({ event: item[1], id: listeners[i + 1], payload });
            if (result !== null && typeof result === "object" && typeof result.then === "function") held.push(result);
          } catch (error) {
            report(error);
          }
        }
      } catch (error) {
        report(error);
      }
    }
    return held.length ? settle(held).then(() => undefined) : undefined;
  };
  // A long text arrives in parts, each kept under its text's key until the call that names it.
  const kept = new Map();
  const keep = (key, part) => {
    const parts = kept.get(key);
    if (parts) parts.push(part);
    else kept.set(key, [part]);
  };
  const joined = (key, last) => {
    const parts = kept.get(key) || [];
    kept.delete(key);
    parts.push(last);
    return parts.join("");
  };
  Object.defineProperties(deliver, { keep: { value: keep }, joined: { value: joined } });
  Object.defineProperty(window, "__VELMORA_DELIVER__", { value: deliver });
  Object.defineProperty(window, "__VELMORA__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback }),
    enumerable: true,
  });
})();
)js";

const char* const kRelay = R"js((() => {
  if (window.top !== window || location.protocol !== "velmora:" || location.host !== "localhost") return;
  const handler = window.webkit.messageHandlers.velmora;
  window.addEventListener("__velmora_call__", (event) => {
    if (typeof event.detail === "string") handler.postMessage(event.detail);
  });
})();
)js";

// Makes alert a fire-and-forget dialog.message call: it returns at once, no argument gives an
// empty message, and a rejection is swallowed.
const char* const kAlert = R"js((() => {
  const bridge = window.__VELMORA__;
  if (!bridge) return;
  window.alert = function (message) {
    bridge.invoke("dialog.message", { message: arguments.length ? String(message) : "" }).catch(() => {});
  };
})();
)js";

// Listens on body for clicks bubbling from inside a link. Only http, https, mailto and tel links
// with target "_blank" go to opener.open and lose their default action. Attaching waits for
// DOMContentLoaded while the document is loading, since body may not exist yet.
const char* const kLinks = R"js((() => {
  const bridge = window.__VELMORA__;
  if (!bridge) return;
  const allowed = /^(https?:\/\/|mailto:|tel:)/;
  const attach = () => {
    if (!document.body) return;
    document.body.addEventListener("click", (event) => {
      const target = event.target instanceof Element ? event.target : event.target && event.target.parentElement;
      const link = target ? target.closest("a") : null;
      if (!link) return;
      const href = typeof link.href === "string" ? link.href : "";
      if (href && allowed.test(href) && link.target === "_blank") {
        bridge.invoke("opener.open", { path: href }).catch(() => {});
        event.preventDefault();
      }
    });
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", attach, { once: true });
  else attach();
})();
)js";

}  // namespace velmora::host::scripts
