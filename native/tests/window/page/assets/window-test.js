// The window test's page: calls the shell through the bridge and reports every check to the
// native side, which decides the exit status.
const bridge = window.webkit.messageHandlers.kestrune;
const invoke = (cmd, args = {}) => bridge.postMessage({ cmd, args });
const results = [];
const check = (name, ok, detail = "") => results.push({ name, ok: Boolean(ok), detail: String(detail) });
const failure = async (promise) => {
  try {
    const value = await promise;
    return { resolved: true, value };
  } catch (error) {
    return { resolved: false, error };
  }
};
const text = (error) => (typeof error === "string" ? error : error && error.message);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sorted = (v) => (Array.isArray(v) ? v.map(sorted) : v && typeof v === "object"
  ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v);
const same = (a, b) => JSON.stringify(sorted(a)) === JSON.stringify(sorted(b));

async function answers() {
  check("title decoded as UTF-8", document.title === "Kestrune window test – ünïcode", document.title);
  check("stylesheet applied", getComputedStyle(document.body).backgroundColor === "rgb(31, 95, 99)",
    getComputedStyle(document.body).backgroundColor);
  const links = await invoke("list_links");
  check("list_links answers a list", Array.isArray(links) && links.length === 0, JSON.stringify(links));
  const stale = await invoke("scope_stale");
  check("scope_stale answers the empty set", same(stale, []), JSON.stringify(stale));

  const unknown = await failure(invoke("no_such_command"));
  check("unknown command refused", !unknown.resolved && unknown.error === "Command no_such_command not found",
    text(unknown.error));
  check("failure arrives as a text", typeof unknown.error === "string", typeof unknown.error);
  const illTyped = await failure(invoke("remove_link", { id: 5 }));
  check("ill-typed argument refused before the body",
    !illTyped.resolved && text(illTyped.error).startsWith("invalid args `id` for command `remove_link`"),
    text(illTyped.error));
  const missing = await failure(invoke("scan_folder", {}));
  check("missing argument refused",
    !missing.resolved && text(missing.error).includes("missing required key linkId"), text(missing.error));
  const acl = await failure(invoke("plugin:fs|read_file", { path: "/etc/passwd" }));
  check("facility outside the permission list refused",
    !acl.resolved && acl.error === "Command plugin:fs|read_file not allowed by ACL", text(acl.error));
  const shellExec = await failure(invoke("plugin:shell|execute", { program: "sh" }));
  check("starting a program refused",
    !shellExec.resolved && shellExec.error === "Command plugin:shell|execute not allowed by ACL", text(shellExec.error));
  const local = await failure(invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }));
  check("opener refuses a local path", !local.resolved && text(local.error) === "Not allowed to open url file:///etc/passwd",
    text(local.error));
  const badMessage = await failure(bridge.postMessage("list_links"));
  check("malformed bridge message refused", !badMessage.resolved, text(badMessage.error));
  // Arguments nested far beyond any real call are refused as a failure, and the bridge goes on.
  let deep = 0;
  for (let i = 0; i < 5000; i++) deep = [deep];
  const nested = await failure((async () => invoke("list_links", { deep }))());
  check("deeply nested arguments refused", !nested.resolved && typeof nested.error === "string",
    text(nested.error));
  const after = await invoke("list_links");
  check("the bridge answers after deeply nested arguments", Array.isArray(after), JSON.stringify(after));
}

async function overlapping() {
  const order = [];
  const slow = invoke("plugin:test|sleep", { ms: 3000, tag: "slow" }).then((v) => { order.push("slow"); return v; });
  const quick = [];
  for (let i = 0; i < 24; i += 1) {
    quick.push(i % 2 === 0
      ? invoke("list_links").then((v) => { order.push("quick"); return v; })
      : invoke("plugin:test|sleep", { ms: 10, tag: `t${i}` }).then((v) => { order.push("quick"); return v; }));
  }
  const quickAnswers = await Promise.all(quick);
  const slowAnswer = await slow;
  check("overlapping calls each get their own answer",
    quickAnswers.every((v, i) => (i % 2 === 0 ? same(v, []) : v === `t${i}`)) && slowAnswer === "slow",
    JSON.stringify(quickAnswers));
  check("a long call does not hold up the others", order.indexOf("slow") === order.length - 1, order.join(","));
}

async function events() {
  const payload = {
    link_id: "0123456789ab", path: "/photos/a \"quoted\" \\ name</script>\u2028.jpg",
    rel_path: "sub/ünï.jpg", size: 9007199254740991, mtime_ms: 1700000000123,
  };
  const seen = [];
  window.__kestrune_event = (name, value) => seen.push({ name, value });
  await invoke("plugin:test|emit", { name: "watcher://file-ready", payload });
  for (let i = 0; i < 200 && seen.length === 0; i += 1) await sleep(50);
  check("an event reaches the page intact",
    seen.length === 1 && seen[0].name === "watcher://file-ready" && same(seen[0].value, payload),
    JSON.stringify(seen));

  // A burst, as when a card is copied into a watched folder: every event arrives, in order, in a
  // few evaluations of the page rather than one each, and a listener that throws loses none.
  const burst = 2000;
  const sizes = [];
  let evaluations = 0;
  let inEvaluation = false;
  window.__kestrune_event = (name, value) => {
    if (!inEvaluation) {
      inEvaluation = true;
      evaluations += 1;
      queueMicrotask(() => { inEvaluation = false; });
    }
    sizes.push(value.size);
    if (value.size % 7 === 3) throw new Error("a listener that fails");
  };
  await invoke("plugin:test|stream", { count: burst, everyMs: 0, payload });
  for (let i = 0; i < 200 && sizes.length < burst; i += 1) await sleep(50);
  check("a burst of events reaches the page whole and in order",
    sizes.length === burst && sizes.every((size, i) => size === i),
    `${sizes.length} events, first out of order at ${sizes.findIndex((size, i) => size !== i)}`);
  check("a burst of events takes a few evaluations of the page, not one each",
    evaluations < burst / 10, `${evaluations} evaluations for ${burst} events`);
}

async function credentials() {
  const token = "tøken \"with\" quotes \\ and </script> " + Math.random();
  const cleared = await failure(invoke("plugin:keyring|delete"));
  check("keyring delete when empty", cleared.resolved && cleared.value === null, text(cleared.error));
  check("keyring read when empty", (await invoke("plugin:keyring|get")) === null);
  await invoke("plugin:keyring|set", { token });
  check("keyring read gives the stored token", (await invoke("plugin:keyring|get")) === token);
  await invoke("plugin:keyring|set", { token: "second" });
  check("keyring store replaces the token", (await invoke("plugin:keyring|get")) === "second");
  const bad = await failure(invoke("plugin:keyring|set", { token: 7 }));
  check("keyring store refuses a non-text token",
    !bad.resolved && text(bad.error).startsWith("invalid args `token` for command `plugin:keyring|set`"), text(bad.error));
  await invoke("plugin:keyring|delete");
  check("keyring delete removes the token", (await invoke("plugin:keyring|get")) === null);
}

async function serving() {
  const cases = [
    ["/", "/index.html", "text/html"],
    ["/index.html", "/index.html", "text/html"],
    ["/sub", "/sub.html", "text/html"],
    ["/sub/", "/sub.html", "text/html"],
    ["/dir", "/dir/index.html", "text/html"],
    ["/dir/", "/dir/index.html", "text/html"],
    ["/no/such/page", "/index.html", "text/html"],
    ["/assets/window-test.js", "/assets/window-test.js", "text/javascript"],
    ["/assets/window-test.css", "/assets/window-test.css", "text/css"],
    ["/assets/spaced%20name.css", "/assets/spaced name.css", "text/css"],
    ["/icon.svg", "/icon.svg", "image/svg+xml"],
  ];
  const bodies = {};
  for (const [path] of cases) bodies[path] = null;
  const index = await (await fetch("/index.html")).text();
  for (const [path, file, type] of cases) {
    try {
      const response = await fetch(path);
      const body = await response.text();
      let expected = true;
      if (file === "/index.html") expected = body === index;
      if (file === "/sub.html") expected = body.includes("<p id=\"which\">sub.html</p>");
      if (file === "/dir/index.html") expected = body.includes("dir/index.html");
      if (file === "/assets/spaced name.css") expected = body.includes("--spaced");
      const contentType = response.headers.get("content-type") || "";
      check(`serves ${path}`, response.ok && expected && contentType.startsWith(type),
        `${response.status} ${contentType} ${body.slice(0, 40)}`);
    } catch (error) {
      check(`serves ${path}`, false, text(error));
    }
  }
}

async function dialogsAndOpener(info) {
  const before = Date.now();
  window.alert("Hello from the page");
  check("alert returns at once", true, `${Date.now() - before} ms`);
  await sleep(300);
  const open = await invoke("plugin:test|dialogs");
  check("alert shows a native message dialog", open.includes("Hello from the page"), JSON.stringify(open));

  const folder = invoke("plugin:dialog|open", { directory: true, title: "Pick a folder", defaultPath: info.folder });
  await invoke("plugin:test|answer_dialog", { title: "Pick a folder", accept: true });
  const picked = await folder;
  check("folder dialog answers the chosen folder", picked === info.folder, JSON.stringify(picked));
  const files = invoke("plugin:dialog|open", {
    multiple: true, title: "Pick photos", filters: [{ name: "Images", extensions: ["jpg", "png"] }],
  });
  await invoke("plugin:test|answer_dialog", { title: "Pick photos", accept: false });
  const cancelled = await files;
  check("cancelled dialog answers null", cancelled === null, JSON.stringify(cancelled));
  // (A selection made from outside the chooser holds one file at a time.)
  const chosen = [`${info.folder}/second.PNG`];
  const several = invoke("plugin:dialog|open", {
    multiple: true, title: "Pick several", defaultPath: info.folder,
    filters: [{ name: "Images", extensions: ["jpg", "png"] }],
  });
  await invoke("plugin:test|answer_dialog", { title: "Pick several", accept: true, select: chosen });
  const picks = await several;
  check("several-files dialog answers a list of paths", same(picks, chosen), JSON.stringify(picks));
  const photo = `${info.folder}/photo.jpg`;
  const one = invoke("plugin:dialog|open", { title: "Pick one", defaultPath: photo });
  await invoke("plugin:test|answer_dialog", { title: "Pick one", accept: true, select: [photo] });
  const single = await one;
  check("single-file dialog answers one path", single === photo, JSON.stringify(single));
  const badFilters = await failure(invoke("plugin:dialog|open", { filters: [{ name: "x" }] }));
  check("dialog refuses ill-formed filters",
    !badFilters.resolved && text(badFilters.error) === "invalid args `filters` for command `plugin:dialog|open`: missing field `extensions`",
    text(badFilters.error));

  const link = (href, target) => {
    const a = document.createElement("a");
    a.href = href;
    if (target) a.target = target;
    a.textContent = href;
    document.body.append(a);
    return a;
  };
  link("https://example.invalid/blank", "_blank").click();
  link("file:///tmp/blank-file", "_blank").click();
  const handled = link("https://example.invalid/handled", "_blank");
  handled.addEventListener("click", (event) => event.preventDefault());
  handled.click();
  link("https://example.invalid/plain").click();
  await sleep(1000);
  location.href = "https://example.invalid/scripted";
  await sleep(300);
  const popup = window.open("https://example.invalid/popup");
  check("no new window", popup === null, String(popup));
  await invoke("plugin:opener|open_url", { url: "mailto:someone@example.invalid" });
  const reveal = await failure(invoke("plugin:opener|reveal_item_in_dir", { path: info.file }));
  check("reveal falls back to the parent folder", reveal.resolved, text(reveal.error));
  const revealMissing = await failure(invoke("plugin:opener|reveal_item_in_dir", { path: info.folder + "/missing.jpg" }));
  check("reveal of a missing path fails", !revealMissing.resolved, text(revealMissing.error));
  await sleep(1000);
  const launched = await invoke("plugin:test|launched");
  const expected = [
    "https://example.invalid/blank", "https://example.invalid/plain",
    "mailto:someone@example.invalid", `file://${info.folder}`,
  ];
  check("links reach the system handler exactly as expected", same(launched, expected), JSON.stringify(launched));
  check("the window keeps showing the page", location.href === "kestrune://app/index.html", location.href);
}

async function foreignFrames() {
  const launchedBefore = await invoke("plugin:test|launched");
  const heard = [];
  const listener = (event) => heard.push(String(event.data));
  window.addEventListener("message", listener);
  const probe = "<script>const h = window.webkit && window.webkit.messageHandlers && " +
    "window.webkit.messageHandlers.kestrune; if (!h) parent.postMessage('no bridge', '*'); " +
    "else h.postMessage({cmd: 'list_links', args: {}}).then(() => parent.postMessage('answered', '*'), " +
    "(e) => parent.postMessage('refused: ' + (e && e.message || e), '*'));<\/script>";
  for (const src of [`data:text/html,${encodeURIComponent(probe)}`, "https://example.invalid/frame"]) {
    const frame = document.createElement("iframe");
    frame.src = src;
    document.body.append(frame);
  }
  await sleep(1500);
  window.removeEventListener("message", listener);
  check("a foreign frame gets no answer from the bridge", !heard.includes("answered"), heard.join(", ") || "silent");
  const launchedAfter = await invoke("plugin:test|launched");
  check("a frame's own navigation is not handed to the system", same(launchedAfter, launchedBefore),
    JSON.stringify(launchedAfter));
}

async function dropped() {
  const lost = await failure(invoke("plugin:test|drop"));
  check("a call let go without an answer fails, with a text",
    !lost.resolved && typeof lost.error === "string" && lost.error.length > 0,
    lost.resolved ? `resolved with ${JSON.stringify(lost.value)}` : text(lost.error));
  const after = await invoke("list_links");
  check("the bridge answers after a call let go", Array.isArray(after), JSON.stringify(after));
}

// The bridge under volume: `inFlight` calls at all times until the time is up, with answers of
// every shape (long lists, deep objects with keys never seen before, failures, unicode, the
// real commands' own answers) while events stream in; every answer is checked.
async function stress(info) {
  const inFlight = 200;
  const until = Date.now() + info.stress * 1000;
  const link = await invoke("add_link", {
    path: `${info.folder}/stress`, eventId: "ev-stress", eventTitle: "Свадьба Анны и Ли — “live”", quality: "high",
  });
  const photos = (await invoke("scan_folder", { linkId: link.id })).length;
  check("the stress folder scans to 2,000 photos", photos === 2000, String(photos));
  const unicode = "ünï – “quoted” \\ </script>\u2028 😀 𝄞 \"q\" Свадьба";
  const shapes = [
    (n) => { // a long list of records
      const value = Array.from({ length: 300 }, (_, i) => ({ rel_path: `sub/${unicode} ${n}-${i}.jpg`, size: n * 1000 + i,
        mtime_ms: 1700000000123 + i, retry: i % 2 === 0, note: null }));
      return [invoke("plugin:test|echo", { value }), (v) => same(v, value)];
    },
    (n) => { // deep objects whose keys are new to the page
      let value = { leaf: `${unicode} ${n}`, n };
      for (let d = 0; d < 40; d += 1) value = { [`key ${n} ${d} ${unicode}`]: value, [`n${d}`]: d * n, list: [d, "x"] };
      return [invoke("plugin:test|echo", { value }), (v) => same(v, value)];
    },
    () => [invoke("scan_folder", { linkId: link.id }), (v) => Array.isArray(v) && v.length === 2000],
    (n) => { // a failure text
      const fail = `decode /photos/${unicode}/P_${n}.jpg: Corrupt JPEG data: premature end of data segment`;
      return [failure(invoke("plugin:test|echo", { fail })), (r) => !r.resolved && r.error === fail];
    },
    (n) => { // plain values
      const value = [n, -n / 7, `${unicode}${n}`, true, null, 9007199254740991, {}, []];
      return [invoke("plugin:test|echo", { value }), (v) => same(v, value)];
    },
    () => [invoke("list_links"), (v) => Array.isArray(v) && v.length === 1 && v[0].event_title === link.event_title],
    () => [failure(invoke("no_such_command")), (r) => !r.resolved && r.error === "Command no_such_command not found"],
    () => [failure(invoke("remove_link", { id: 5 })), (r) => !r.resolved && text(r.error).startsWith("invalid args `id`")],
    () => [invoke("active_watches"), (v) => Array.isArray(v)],
    (n) => { // a long call, answered after the page has gone quiet for a while
      const value = { slow: `${unicode} ${n}` };
      return [invoke("plugin:test|echo", { value, delayMs: 2500 }), (v) => same(v, value)];
    },
  ];
  const payload = { link_id: link.id, path: `${info.folder}/stress/${unicode}.jpg`, rel_path: `${unicode}.jpg`,
    size: 0, mtime_ms: 1700000000123 };
  const events = { count: 0, wrong: 0 };
  window.__kestrune_event = (name, value) => {
    events.count += 1;
    if (name !== "watcher://file-ready" || value.rel_path !== payload.rel_path) events.wrong += 1;
  };
  await invoke("plugin:test|stream", { count: info.stress * 200, everyMs: 5, payload });
  let made = 0;
  let wrong = 0;
  const wrongDetails = [];
  // Every fifth second the page goes quiet, as between a day's bursts, while long calls are out.
  const start = Date.now();
  const quiet = () => (Date.now() - start) % 5000 > 3500;
  const one = async () => {
    while (Date.now() < until) {
      if (quiet()) {
        await sleep(100);
        continue;
      }
      const n = made;
      made += 1;
      // Three calls in a hundred carry a long list, a deep object or a scan, one in a thousand
      // is long; the rest are quick.
      const pick = n % 100 < 3 ? n % 100 : n % 997 === 5 ? shapes.length - 1 : 3 + (n % (shapes.length - 4));
      const [promise, ok] = shapes[pick](n);
      let answer;
      try {
        answer = await promise;
      } catch (error) {
        answer = { resolved: false, error };
      }
      if (!ok(answer)) {
        wrong += 1;
        if (wrongDetails.length < 3) wrongDetails.push(`call ${n}: ${JSON.stringify(answer).slice(0, 200)}`);
      }
    }
  };
  await Promise.all(Array.from({ length: inFlight }, one));
  check(`${made} overlapping calls, each answered as sent`, wrong === 0 && made > inFlight,
    `${wrong} wrong; ${wrongDetails.join("; ")}`);
  check(`${events.count} events arrived intact meanwhile`, events.count > 0 && events.wrong === 0,
    `${events.wrong} wrong`);
  const after = await invoke("list_links");
  check("the bridge answers after the volume", Array.isArray(after) && after.length === 1, JSON.stringify(after));
}

async function main() {
  const root = document.getElementById("root");
  root.textContent = "Kestrune window test: running…";
  try {
    // Nothing may come before this call: the set-up step has to have filled the stale-link set
    // by the time the page's very first command is answered.
    const firstStale = await failure(invoke("scope_stale"));
    const info = await invoke("plugin:test|info");
    if (info.staleLink !== null) {
      check("the first scope_stale lists the link whose folder is gone",
        firstStale.resolved && same(firstStale.value, [info.staleLink]),
        JSON.stringify(firstStale.resolved ? firstStale.value : text(firstStale.error)));
      const links = await invoke("list_links");
      check("the stale link stays in the store", links.length === 1 && links[0].id === info.staleLink,
        JSON.stringify(links));
      await invoke("plugin:test|report", { results });
      return;
    }
    if (info.stress > 0) {
      await stress(info);
      await invoke("plugin:test|report", { results });
      return;
    }
    const runs = Number(localStorage.getItem("window-test.runs") || "0") + 1;
    localStorage.setItem("window-test.runs", String(runs));
    check("local storage persists between runs", runs === info.run, `run ${runs} of ${info.run}`);
    await answers();
    await overlapping();
    await dropped();
    await events();
    await credentials();
    await serving();
    await dialogsAndOpener(info);
    await foreignFrames();
    // Closing the window waits for this step, and its calls are still answered.
    window.__kestrune_before_close = async () => {
      await invoke("plugin:test|echo", { value: 1, delayMs: 300 });
      await invoke("plugin:test|closing");
    };
  } catch (error) {
    check("no unexpected failure", false, text(error));
  }
  root.innerHTML = "";
  for (const r of results) {
    const line = document.createElement("div");
    line.textContent = `${r.ok ? "ok" : "FAIL"} ${r.name}`;
    if (!r.ok) line.className = "fail";
    root.append(line);
  }
  await invoke("plugin:test|report", { results });
}

main();
