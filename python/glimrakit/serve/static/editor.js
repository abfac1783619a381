// The glimra scene editor: the scene text on the left, its picture on the
// right, rendered by the server about 150 ms after typing stops (a quarter-
// size preview first, then the picture). The text is the one truth: dragging
// the picture rewrites the camera's position in it.
(() => {
  "use strict";

  const DEBOUNCE_MS = 150;
  const ORBIT_RADIANS_PER_PIXEL = 0.01;
  const ZOOM_PER_WHEEL_UNIT = 0.0015;
  // Orbiting stops this close (radians) to looking straight along up.
  const POLE_MARGIN = 0.05;
  // Share of the progress bar taken by the preview, whose pixels are a
  // sixteenth of the picture's.
  const PREVIEW_SHARE = 0.06;

  const $ = (id) => document.getElementById(id);
  const textArea = $("text");
  const gutter = $("gutter");
  const picture = $("picture");
  const progress = $("progress");
  const info = $("info");
  const status = $("status");
  const errorLine = $("error-line");
  const errorNote = $("error-note");
  const unsaved = $("unsaved");
  const conflictBanner = $("conflict");

  // Names this page to the server, so that its newer render cancels its
  // older one and no other page's.
  const client = Array.from(crypto.getRandomValues(new Uint8Array(12)),
                            (b) => b.toString(16).padStart(2, "0")).join("");

  let version = null;    // the file on disk that the text was loaded from or saved to
  let savedText = null;
  let last = {state: "rendering", width: null, height: null, ms: null, png: null,
              error: null};
  let timer = null;
  let controller = null;
  let sequence = 0;
  let inFlight = false;
  let previewShown = false;
  let renderAgain = false;  // the camera moved while a render was under way
  let camera = null;        // the camera of the text, every default filled in
  let drag = null;
  let conflict = null;

  // ---- Text, line numbers, error marks -------------------------------------

  let gutterLines = 0;

  function lineCount(text) {
    let n = 1;
    for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) n++;
    return n;
  }

  function updateGutter() {
    const n = lineCount(textArea.value);
    if (n !== gutterLines) {
      const lines = document.createDocumentFragment();
      for (let i = 1; i <= n; i++) {
        const div = document.createElement("div");
        div.textContent = String(i);
        lines.appendChild(div);
      }
      gutter.replaceChildren(lines);
      gutterLines = n;
    }
    markError();
  }

  function lineHeight() {
    return parseFloat(getComputedStyle(textArea).lineHeight);
  }

  function markError() {
    for (const div of gutter.querySelectorAll(".error")) div.classList.remove("error");
    const error = last.state === "error" ? last.error : null;
    if (!error) {
      errorLine.hidden = true;
      errorNote.hidden = true;
      return;
    }
    const where = error.line ? `line ${error.line}, column ${error.column}: ` : "";
    errorNote.textContent = where + error.message;
    errorNote.hidden = false;
    if (error.line && gutter.children[error.line - 1]) {
      gutter.children[error.line - 1].classList.add("error");
      errorLine.hidden = false;
    } else {
      errorLine.hidden = true;
    }
    placeError();
  }

  function placeError() {
    gutter.scrollTop = textArea.scrollTop;
    if (errorNote.hidden) return;
    const error = last.error;
    const padding = parseFloat(getComputedStyle(textArea).paddingTop);
    const height = lineHeight();
    if (error.line) {
      const top = padding + (error.line - 1) * height - textArea.scrollTop;
      errorLine.style.top = `${top}px`;
      errorNote.style.top = `${top + height + 2}px`;
      errorNote.style.bottom = "";
    } else {
      errorNote.style.top = "";
      errorNote.style.bottom = "8px";
    }
  }

  function goToError() {
    const error = last.error;
    if (!error || !error.line) return;
    const lines = textArea.value.split("\n");
    let at = 0;
    for (let i = 0; i < error.line - 1 && i < lines.length; i++) at += lines[i].length + 1;
    at += Math.max(0, (error.column || 1) - 1);
    textArea.focus();
    textArea.setSelectionRange(at, at);
  }

  function markUnsaved() {
    unsaved.hidden = textArea.value === savedText;
  }

  function setStatus(message, bad) {
    status.textContent = message;
    status.classList.toggle("bad", Boolean(bad));
  }

  function edited() {
    updateGutter();
    markUnsaved();
    scheduleRender(DEBOUNCE_MS);
  }

  // ---- Rendering -------------------------------------------------------------

  function scheduleRender(delay) {
    last = {...last, state: "rendering"};
    clearTimeout(timer);
    if (controller) controller.abort();  // the server stops that render
    controller = null;
    timer = setTimeout(startRender, delay);
  }

  function showProgress(fraction) {
    progress.hidden = false;
    progress.value = fraction;
  }

  function showPicture(url, width, height, preview) {
    picture.src = url;
    picture.width = width;
    picture.height = height;
    picture.classList.toggle("preview", preview);
  }

  function finish() {
    inFlight = false;
    progress.hidden = true;
    if (renderAgain) startRender();
  }

  function handle(event) {
    switch (event.event) {
      case "progress": {
        const part = event.total ? event.done / event.total : 1;
        showProgress(event.stage === "preview" ? PREVIEW_SHARE * part
                                               : PREVIEW_SHARE + (1 - PREVIEW_SHARE) * part);
        break;
      }
      case "preview":
        previewShown = true;
        showPicture(`data:image/png;base64,${event.png}`, event.full_width,
                    event.full_height, true);
        info.textContent = `preview ${event.width} × ${event.height}`;
        markError();  // the text got this far: older marks no longer hold
        if (renderAgain) startRender();
        break;
      case "done": {
        const png = `data:image/png;base64,${event.png}`;
        last = {state: "done", width: event.width, height: event.height, ms: event.ms,
                png, error: null};
        showPicture(png, event.width, event.height, false);
        info.textContent = `${event.width} × ${event.height} · ${event.ms} ms`;
        if (!drag) camera = event.camera;
        markError();
        finish();
        break;
      }
      case "error":
        last = {...last, state: "error", error: event.error};
        if (last.png) showPicture(last.png, last.width, last.height, false);
        markError();
        finish();
        break;
      case "cancelled":
        last = {...last, state: "error",
                error: {line: null, column: null, message: "The render was stopped"}};
        markError();
        finish();
        break;
      default:
        break;
    }
  }

  async function startRender() {
    clearTimeout(timer);
    timer = null;
    if (controller) controller.abort();
    const mine = ++sequence;
    const ctl = new AbortController();
    controller = ctl;
    inFlight = true;
    previewShown = false;
    renderAgain = false;
    last = {...last, state: "rendering"};
    showProgress(0);
    const current = () => mine === sequence;
    const failed = (message) => {
      if (current()) handle({event: "error", error: {line: null, column: null, message}});
    };
    let response;
    try {
      response = await fetch("/api/render", {
        method: "POST",
        headers: {"Content-Type": "application/json"},
        body: JSON.stringify({text: textArea.value, client}),
        signal: ctl.signal,
        credentials: "same-origin",
      });
    } catch (error) {
      if (error.name !== "AbortError") failed(`The server cannot be reached: ${error.message}`);
      return;
    }
    if (!response.ok) {
      let event;
      try {
        event = await response.json();
      } catch (error) {
        event = {event: "error", error: {line: null, column: null,
                 message: `The server answered ${response.status} ${response.statusText}`}};
      }
      if (current()) handle(event);
      return;
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffered = "";
    let ended = false;
    try {
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        buffered += decoder.decode(value, {stream: true});
        for (let nl = buffered.indexOf("\n"); nl >= 0; nl = buffered.indexOf("\n")) {
          const event = JSON.parse(buffered.slice(0, nl));
          buffered = buffered.slice(nl + 1);
          if (!current()) continue;
          ended = ended || ["done", "error", "cancelled"].includes(event.event);
          handle(event);
        }
      }
    } catch (error) {
      if (error.name !== "AbortError") failed(`The render broke off: ${error.message}`);
      return;
    }
    if (!ended) failed("The server stopped before the picture was done");
  }

  // ---- Saving -----------------------------------------------------------------

  async function post(url, body) {
    const response = await fetch(url, {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(body),
      credentials: "same-origin",
    });
    let answer = {};
    try {
      answer = await response.json();
    } catch (error) {
      answer = {message: `The server answered ${response.status} ${response.statusText}`};
    }
    return {status: response.status, answer};
  }

  // Resolves once the text is in the file; rejects, writing nothing, when
  // the file on disk is not the one the text was loaded from (the banner
  // then offers to reload it or overwrite it) or when writing fails.
  async function save(over) {
    const text = textArea.value;
    const {status: code, answer} = await post("/api/save",
                                              {text, version: over || version});
    if (code === 200) {
      version = answer.version;
      savedText = text;
      markUnsaved();
      conflictBanner.hidden = true;
      conflict = null;
      setStatus(`Saved ${new Date().toLocaleTimeString()}`);
      return true;
    }
    if (code === 409) {
      conflict = answer;
      $("conflict-reload").disabled = answer.text === null;
      $("conflict-text").textContent = answer.text === null
        ? "The scene file was removed or made unreadable since it was loaded."
        : "The scene file changed on disk since it was loaded.";
      conflictBanner.hidden = false;
      setStatus("Not saved: the file changed on disk", true);
      throw new Error(answer.message);
    }
    setStatus(`Not saved: ${answer.message}`, true);
    throw new Error(answer.message || `saving failed (${code})`);
  }

  function saveFromPage() {
    save().catch(() => {});  // the page already says why
  }

  function reloadFromDisk() {
    if (!conflict || conflict.text === null) return;
    textArea.value = conflict.text;
    savedText = conflict.text;
    version = conflict.version;
    conflict = null;
    conflictBanner.hidden = true;
    setStatus("Reloaded from disk");
    edited();
  }

  function overwrite() {
    if (!conflict) return;
    save(conflict.version).catch(() => {});
  }

  // ---- The camera --------------------------------------------------------------

  const sub = (a, b) => [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
  const add = (a, b) => [a[0] + b[0], a[1] + b[1], a[2] + b[2]];
  const scale = (a, s) => [a[0] * s, a[1] * s, a[2] * s];
  const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                           a[0] * b[1] - a[1] * b[0]];
  const unit = (a) => scale(a, 1 / Math.hypot(a[0], a[1], a[2]));

  // v turned by angle about the unit axis k.
  function turn(v, k, angle) {
    const c = Math.cos(angle);
    const s = Math.sin(angle);
    return add(add(scale(v, c), scale(cross(k, v), s)), scale(k, dot(k, v) * (1 - c)));
  }

  // Where the camera stands after a drag of (dx, dy) pixels: round up, then
  // up or down over look_at, at the same distance.
  function orbit(cam, dx, dy) {
    const up = unit(cam.up);
    let offset = turn(sub(cam.position, cam.look_at), up, -dx * ORBIT_RADIANS_PER_PIXEL);
    const across = cross(up, offset);
    if (Math.hypot(...across) > 0) {
      const tilted = turn(offset, unit(across), -dy * ORBIT_RADIANS_PER_PIXEL);
      const height = dot(unit(tilted), up);
      if (Math.abs(height) < Math.cos(POLE_MARGIN)) offset = tilted;
    }
    return add(cam.look_at, offset);
  }

  // Scene text read far enough to find blocks: words, strings, brackets;
  // comments and spaces skipped.
  function tokens(text) {
    const out = [];
    const pattern = /(\s+)|(#[^\n]*)|("(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?)|([-+]?[\w.]+)|([\s\S])/g;
    for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
      if (m[1] || m[2]) continue;
      out.push({text: m[0], word: Boolean(m[4]), start: m.index, end: m.index + m[0].length});
    }
    return out;
  }

  const OPEN = {"{": "}", "<": ">"};

  // The field `name` holding a block among toks[from..to): the index of its
  // name, of its opening and of its closing bracket, at the top level.
  function findBlock(toks, from, to, name) {
    let depth = 0;
    for (let i = from; i < to; i++) {
      const t = toks[i].text;
      if (t === "{" || t === "<" || t === "[") depth++;
      else if (t === "}" || t === ">" || t === "]") depth--;
      else if (depth === 0 && toks[i].word && t === name) {
        let j = i + 1;
        if (j < to && toks[j].text === ":") j++;
        if (j < to && OPEN[toks[j].text]) {
          let inner = 0;
          for (let k = j; k < to; k++) {
            const u = toks[k].text;
            if (u === "{" || u === "<" || u === "[") inner++;
            else if (u === "}" || u === ">" || u === "]") inner--;
            if (inner === 0) return {name: i, open: j, close: k};
          }
          return null;
        }
      }
    }
    return null;
  }

  function number(x) {
    const rounded = parseFloat(x.toFixed(4));
    return String(rounded === 0 ? 0 : rounded);
  }

  // The text with the camera's position set to p, all else as it was.
  function withCameraPosition(text, p) {
    const position = `position { x: ${number(p[0])} y: ${number(p[1])} z: ${number(p[2])} }`;
    const toks = tokens(text);
    const cam = findBlock(toks, 0, toks.length, "camera");
    if (!cam) {
      const sep = text === "" || text.endsWith("\n") ? "" : "\n";
      return `${text}${sep}camera {\n  ${position}\n}\n`;
    }
    const pos = findBlock(toks, cam.open + 1, cam.close, "position");
    if (pos) {
      return text.slice(0, toks[pos.name].start) + position + text.slice(toks[pos.close].end);
    }
    const at = toks[cam.open].end;
    return `${text.slice(0, at)}\n  ${position}${text.slice(at)}`;
  }

  function moveCamera(position) {
    camera = {...camera, position};
    const scroll = textArea.scrollTop;
    textArea.value = withCameraPosition(textArea.value, position);
    textArea.scrollTop = scroll;
    updateGutter();
    markUnsaved();
    clearTimeout(timer);
    // One render at a time while the camera moves: the next starts when
    // this one has shown its preview.
    if (!inFlight || previewShown) startRender();
    else renderAgain = true;
  }

  picture.addEventListener("pointerdown", (e) => {
    if (!camera || e.button !== 0) return;
    drag = {x: e.clientX, y: e.clientY, camera: {...camera}};
    picture.setPointerCapture(e.pointerId);
    picture.classList.add("dragging");
    e.preventDefault();
  });
  picture.addEventListener("pointermove", (e) => {
    if (!drag) return;
    moveCamera(orbit(drag.camera, e.clientX - drag.x, e.clientY - drag.y));
  });
  const endDrag = () => {
    drag = null;
    picture.classList.remove("dragging");
  };
  picture.addEventListener("pointerup", endDrag);
  picture.addEventListener("pointercancel", endDrag);
  picture.addEventListener("wheel", (e) => {
    if (!camera) return;
    e.preventDefault();
    const factor = Math.exp(e.deltaY * ZOOM_PER_WHEEL_UNIT);
    moveCamera(add(camera.look_at, scale(sub(camera.position, camera.look_at), factor)));
  }, {passive: false});

  // ---- Wiring -------------------------------------------------------------------

  textArea.addEventListener("input", edited);
  textArea.addEventListener("scroll", placeError);
  textArea.addEventListener("keydown", (e) => {
    if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      document.execCommand("insertText", false, "  ");
    }
  });
  document.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "s") {
      e.preventDefault();
      saveFromPage();
    }
  });
  errorNote.addEventListener("click", goToError);
  $("save").addEventListener("click", saveFromPage);
  $("conflict-reload").addEventListener("click", reloadFromDisk);
  $("conflict-overwrite").addEventListener("click", overwrite);
  $("conflict-dismiss").addEventListener("click", () => { conflictBanner.hidden = true; });
  window.addEventListener("resize", placeError);
  window.addEventListener("beforeunload", (e) => {
    if (savedText !== null && textArea.value !== savedText) {
      e.preventDefault();
      e.returnValue = "";
    }
  });

  window.glimra = Object.freeze({
    getText: () => textArea.value,
    setText: (text) => {
      textArea.value = String(text);
      edited();
    },
    save: () => save(),
    lastRender: () => ({...last, error: last.error ? {...last.error} : null}),
  });

  async function load() {
    let response;
    try {
      response = await fetch("/api/scene", {credentials: "same-origin"});
    } catch (error) {
      setStatus(`The server cannot be reached: ${error.message}`, true);
      return;
    }
    if (!response.ok) {
      setStatus(`The scene could not be loaded: ${(await response.text()).trim()}`, true);
      return;
    }
    const scene = await response.json();
    textArea.value = scene.text;
    savedText = scene.text;
    version = scene.version;
    $("file-name").textContent = scene.name;
    $("file-name").title = scene.path;
    document.title = `${scene.name} · glimra`;
    updateGutter();
    markUnsaved();
    startRender();
  }

  load();
})();
