// Scenarios the host's tests run in the window; each reports what the page saw.
const bridge = window.__VELMORA__;
const report = (value) => bridge.invoke("test_report", value);
const outcome = async (cmd, args) => {
  try {
    return { ok: await bridge.invoke(cmd, args) };
  } catch (error) {
    return { error, type: typeof error };
  }
};
const listen = async (event, handler, once = false) => {
  const handlerId = bridge.transformCallback(handler, once);
  const eventId = await bridge.invoke("event.listen", { event, target: { kind: "Any" }, handler: handlerId });
  return {
    eventId,
    stop: async () => {
      bridge.unregisterCallback(handlerId);
      await bridge.invoke("event.unlisten", { event, eventId });
    },
  };
};

const tricky = [
  "plain",
  'quotes " and \\ backslash',
  "line\nbreaks\r\tand \u2028 \u2029 separators",
  "nul \u0000 and \u001f controls",
  "кириллица, 漢字, emoji 😀",
  "</script><script>alert(1)</script>",
  12345,
  -0.5,
  true,
  null,
  [1, "two", [3]],
  { nested: { deep: ["x", { y: null }] } },
];

// What the page's content security policy refused, as the page is told of it.
const refusals = [];
document.addEventListener("securitypolicyviolation", (e) =>
  refusals.push({ directive: e.effectiveDirective, blocked: e.blockedURI }),
);
const waitFor = async (done, ms = 5000) => {
  for (const end = Date.now() + ms; !done() && Date.now() < end; ) await new Promise((r) => setTimeout(r, 20));
};

const scenarios = {
  async calls() {
    const echoes = [];
    for (const value of tricky) {
      const got = await bridge.invoke("test_echo", { value });
      echoes.push(JSON.stringify(got) === JSON.stringify(value));
    }
    const calls = {};
    for (const [cmd, args] of [
      ["test_fail", { text: "boom: it failed" }],
      ["test_raw", { text: "{not json" }],
      ["no_such_command", {}],
      ["event.emit", { event: "x" }],
      ["fs.read_file", { path: "/etc/hostname" }],
      ["shell.execute", {}],
      ["dialog.ask", { message: "?" }],
      ["opener.open", { path: "file:///etc/passwd" }],
      ["event.listen", { event: "bad name!", target: { kind: "Any" }, handler: 1 }],
      ["fs_read_text", {}],
    ]) {
      calls[cmd] = await outcome(cmd, args);
    }
    let replaced = true;
    try {
      window.__VELMORA__ = null;
    } catch {
      // strict assignment to a read-only property
    }
    replaced = window.__VELMORA__ !== bridge;
    // Settles within a few seconds, or reports that it has not.
    const settled = (promise) =>
      Promise.race([
        promise.then(
          (ok) => ({ ok }),
          (error) => ({ error, type: typeof error }),
        ),
        new Promise((resolve) => setTimeout(() => resolve({ pending: true }), 3000)),
      ]);
    const nameless = { number: await settled(bridge.invoke(123)), undefined: await settled(bridge.invoke()) };
    let unserialisable;
    try {
      await bridge.invoke("test_echo", { value: 1n });
    } catch (error) {
      unserialisable = typeof error;
    }
    await report({
      echoes,
      calls,
      webkit: typeof window.webkit,
      replaced,
      frozen: Object.isFrozen(bridge),
      keys: Object.keys(bridge).sort(),
      unserialisable,
      nameless,
      secure: window.isSecureContext,
      origin: location.origin,
    });
  },

  async events() {
    const seen = [];
    const first = [];
    const all = await listen("test:seq", (event) => {
      if (first.length === 0) first.push(event);
      seen.push(event.payload.seq);
    });
    let onceCount = 0;
    await listen("test:seq", () => onceCount++, true);
    const count = 10000;
    await bridge.invoke("test_emit", { event: "test:seq", count });
    const inOrder = seen.length === count && seen.every((v, i) => v === i);
    await all.stop();
    await bridge.invoke("test_emit", { event: "test:seq", count: 5 });
    await report({
      received: seen.length,
      inOrder,
      afterUnlisten: seen.length,
      onceCount,
      first: first[0],
      eventId: all.eventId,
    });
  },

  // A listener that returns a promise has not taken its event until the promise settles.
  async receipts() {
    let release;
    const released = new Promise((resolve) => (release = resolve));
    const seen = [];
    await listen("test:tracked", (event) => {
      seen.push(event.payload.seq);
      return event.payload.hold ? released : undefined;
    });
    await listen("test:release", () => release());
    await bridge.invoke("test_emit_tracked", { seq: 0, hold: false });
    await waitFor(() => seen.length === 1);
    await bridge.invoke("test_emit_tracked", { seq: 1, hold: true });
    await waitFor(() => seen.length === 2);
    await report({ seen });
  },

  async large() {
    const text = await bridge.invoke("test_large", { bytes: 8000000 });
    const sent = "y".repeat(2000000) + "end";
    const back = await bridge.invoke("test_echo", { value: sent });
    await report({ length: text.length, head: text.slice(0, 3), at5000: text[5000], echoed: back === sent });
  },

  async alert() {
    alert("Привет из страницы");
    await report({ afterAlert: true });
  },

  async confirm() {
    await report({ phase: "asking" });
    let timerRan = false;
    setTimeout(() => {
      timerRan = true;
    }, 0);
    const answer = confirm("Удалить файл?");
    await report({ phase: "answered", answer, timerRan });
  },

  async navigate() {
    await listen("test:ping", () => report({ alive: true, href: location.href, refusals }));
    const opened = window.open("https://example.com/");
    document.getElementById("own-new-window").click();
    const frame = document.createElement("iframe");
    frame.src = "https://example.com/frame";
    document.body.append(frame);
    location.href = "http://127.0.0.1:65000/top";
    await report({ asked: true, opened: opened === null ? null : "window" });
  },

  // Markup that an answer could smuggle into the page: an inline script and event handler
  // attributes, none of which may run.
  async injected() {
    window.ran = [];
    const script = document.createElement("script");
    script.textContent = "window.ran.push('script')";
    document.body.append(script);
    const holder = document.createElement("div");
    holder.innerHTML =
      '<img src="velmora://localhost/missing.png" onerror="window.ran.push(\'onerror\')">' +
      '<button onclick="window.ran.push(\'onclick\')">x</button>';
    document.body.append(holder);
    holder.querySelector("button").click();
    await waitFor(() => refusals.length >= 4, 3000);
    await report({ ran: window.ran, refusals });
  },

  async opener() {
    const direct = await outcome("opener.open", { path: "https://example.com/a b?c=d&e" });
    const refused = await outcome("opener.open", { path: "javascript:alert(1)" });
    document.getElementById("inline").addEventListener("click", (e) => e.preventDefault());
    document.getElementById("file").click();
    document.getElementById("inline").click();
    document.getElementById("external").click();
    await report({ direct, refused, href: location.href });
  },

  async storage() {
    const before = localStorage.getItem("velmora.test");
    localStorage.setItem("velmora.test", "kept");
    await report({ before });
  },

  // The real page's stored sign-in, left behind for the next program on this origin.
  async signed_in() {
    localStorage.setItem("velmora.desktop.token", "test-token");
    const profile = { user_id: 1, username: "tester", email: "tester@example.org", tariff: "free" };
    localStorage.setItem("velmora.desktop.profile", JSON.stringify(profile));
    await report({ token: localStorage.getItem("velmora.desktop.token") });
  },

  async hold() {
    bridge.invoke("test_hold");
  },

  // Figures for the benchmark: invoke round trips, events into the page, first paint.
  async bench() {
    const paint = await new Promise((resolve) => {
      new PerformanceObserver((list, observer) => {
        const entry = list.getEntries().find((e) => e.name === "first-contentful-paint");
        if (entry) {
          observer.disconnect();
          resolve(performance.timeOrigin + entry.startTime);
        }
      }).observe({ type: "paint", buffered: true });
    });
    // 1,100 sequential calls; the host times the last 1,000 by their arrivals.
    const roundTrips = async (cmd, args) => {
      for (let i = 0; i < 1101; i++) {
        try {
          await bridge.invoke(cmd, args);
        } catch {
          // a rejected answer is as good as any for timing
        }
      }
      return bridge.invoke("test_round_trips", { cmd });
    };
    const atOnce = await roundTrips("test_echo", { value: 1 });
    const task = await roundTrips("fs_home", {});
    let received = 0;
    await listen("bench:event", () => received++);
    const count = 100000;
    const start = performance.now();
    await bridge.invoke("test_emit", { event: "bench:event", count });
    const seconds = (performance.now() - start) / 1000;
    await report({ paint, atOnce, task, events: received, eventsPerSecond: received / seconds });
  },

  // The home folder's listing as the page receives it: the reference for the files view.
  async list() {
    const home = await bridge.invoke("fs_home");
    const start = performance.now();
    const entries = await bridge.invoke("fs_list", { path: home });
    await report({ entries: entries.length, ms: performance.now() - start });
  },

  // Terminal output as fast as the page takes it, without a terminal: megabytes per second into
  // the page.
  async flood() {
    let chars = 0;
    await listen("test:flood", (event) => {
      chars += event.payload.chunk.length;
    });
    // The benchmark measures the web process before it starts the flood.
    let go;
    const started = new Promise((resolve) => (go = resolve));
    await listen("test:go", () => go());
    await report({ ready: true });
    await started;
    const bytes = 200e6;
    const start = performance.now();
    await bridge.invoke("test_flood", { bytes });
    const seconds = (performance.now() - start) / 1000;
    await report({ chars, mbPerSecond: bytes / 1e6 / seconds });
  },

  async idle() {},
};

(async () => {
  const name = await bridge.invoke("test_scenario");
  await scenarios[name]();
})();
