// The page: reads the stream at /stream and shows the state, the values, a
// chart per number, the track and the events. Messages only change the
// model; drawing happens once per screen frame, and only when something new
// came.
"use strict";

(function () {
  const Charts = window.SimwireCharts;
  const MAX_EVENTS = 200;
  const MAX_TRACK = 20000;
  const MAX_SERIES = 50000;
  const RETRY_MS = 1000;

  const token = new URLSearchParams(location.search).get("token");
  if (token) {
    // The server set a cookie for the page's own requests; the address bar
    // (and a screenshot of it) need not show the token any more.
    history.replaceState(null, "", location.pathname);
  }

  const $ = (id) => document.getElementById(id);
  const elements = {
    state: $("state"), pause: $("pause"), window: $("window"), rows: $("values").tBodies[0],
    form: $("add-form"), name: $("add-name"), unit: $("add-unit"), type: $("add-type"),
    addError: $("add-error"), track: $("track"), trackNote: $("track-note"),
    events: $("events"), charts: $("charts"),
  };

  const model = {
    datums: [],           // the layout's datums, in order
    shown: new Map(),     // key -> {row, value, status, chart, box, series}
    latest: {},           // key -> latest value
    end: 0,               // time of the latest values
    track: { lat: [], lon: [] },
    trackKeys: null,      // {lat, lon, heading, latScale, lonScale, headingScale}
    dirty: false,
  };
  let socket = null;
  let windowSeconds = 60;

  // -- the stream ----------------------------------------------------------

  function connect() {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const query = token ? "?token=" + encodeURIComponent(token) : "";
    socket = new WebSocket(scheme + location.host + "/stream" + query);
    socket.onmessage = (message) => {
      let data;
      try {
        data = JSON.parse(message.data);
      } catch (problem) {
        console.warn("simwire view: a message that is not JSON", problem);
        return;
      }
      const handler = handlers[data.type];
      if (handler) handler(data);
    };
    socket.onclose = () => {
      showState("offline", "no connection to the view's server; trying again");
      setTimeout(connect, RETRY_MS);
    };
  }

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) {
      socket.send(JSON.stringify(message));
      return true;
    }
    return false;
  }

  const handlers = {
    hello(message) {
      // The server sends its recent events again after every hello: the log
      // starts over from them rather than showing them twice.
      elements.events.textContent = "";
      const current = elements.type.value || "FLOAT64";
      elements.type.textContent = "";
      for (const name of message.datatypes || ["FLOAT64"]) {
        const option = document.createElement("option");
        option.textContent = name;
        elements.type.appendChild(option);
      }
      elements.type.value = current;
    },
    state(message) {
      const texts = {
        connected: "connected to " + (message.simulator || "the simulator"),
        connecting: "connecting: " + message.detail,
        lost: "lost: " + message.detail,
        stopped: "stopped: " + message.detail,
      };
      showState(message.state, texts[message.state] || message.detail);
      const paused = message.paused;
      elements.pause.dataset.paused = paused === null ? "unknown" : String(paused);
      elements.pause.textContent =
        paused === null ? "no pause or resume yet" : paused ? "paused" : "running";
    },
    layout(message) { applyLayout(message.datums || []); },
    values(message) { takeValues(message.time, message.values || {}); },
    event(message) {
      logEvent(message.time, message.name, String(message.data));
    },
    overflow(message) {
      if (message.dropped_events) {
        logNote("this page fell behind: " + message.dropped_events + " events were not shown");
      }
      if (message.dropped_errors) {
        logNote("this page fell behind: " + message.dropped_errors + " error replies were not shown");
      }
    },
    error(message) {
      elements.addError.textContent = message.error;
    },
  };

  function showState(name, text) {
    elements.state.dataset.state = name;
    elements.state.textContent = text;
  }

  // -- the model -----------------------------------------------------------

  function degreesScale(unit) {
    return unit && /^rad/i.test(unit) ? 180 / Math.PI : 1;
  }

  function findTrackKeys(datums) {
    const find = (word) => datums.find((d) => d.numeric &&
      (d.name.toUpperCase() === word || d.name.toUpperCase().endsWith(" " + word)));
    const lat = find("LATITUDE"), lon = find("LONGITUDE");
    if (!lat || !lon) return null;
    const heading = datums.find((d) => d.numeric && d.name.toUpperCase().includes("HEADING"));
    return {
      lat: lat.key, lon: lon.key, heading: heading ? heading.key : null,
      latScale: degreesScale(lat.unit), lonScale: degreesScale(lon.unit),
      headingScale: heading ? degreesScale(heading.unit) : 1,
    };
  }

  function applyLayout(datums) {
    const keys = new Set(datums.map((d) => d.key));
    for (const [key, shown] of model.shown) {
      if (!keys.has(key)) {
        shown.row.remove();
        if (shown.box) shown.box.remove();
        model.shown.delete(key);
        delete model.latest[key];
      }
    }
    for (const datum of datums) {
      let shown = model.shown.get(datum.key);
      if (!shown) {
        shown = makeRow(datum);
        model.shown.set(datum.key, shown);
      }
      elements.rows.appendChild(shown.row); // keeps the layout's order
      shown.row.dataset.status = datum.status;
      shown.status.textContent =
        datum.status === "refused" ? datum.error : datum.status === "pending" ? "waiting" : "";
    }
    const trackKeys = findTrackKeys(datums);
    if (JSON.stringify(trackKeys) !== JSON.stringify(model.trackKeys)) {
      model.trackKeys = trackKeys;
      model.track = { lat: [], lon: [] };
    }
    elements.trackNote.hidden = trackKeys !== null;
    model.datums = datums;
    model.dirty = true;
  }

  function makeRow(datum) {
    const row = document.createElement("tr");
    row.dataset.key = datum.key;
    const cell = (className, text) => {
      const td = document.createElement("td");
      td.className = className;
      td.textContent = text;
      row.appendChild(td);
      return td;
    };
    cell("name", datum.name).title = datum.datatype;
    const value = cell("value", "");
    cell("unit", datum.unit || "");
    const status = cell("status", "");
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "✕";
    remove.title = "remove " + datum.name;
    remove.setAttribute("aria-label", remove.title);
    remove.addEventListener("click", () => send({ type: "remove", key: datum.key }));
    cell("remove", "").appendChild(remove);
    const shown = { row: row, value: value, status: status, box: null, chart: null, series: null };
    if (datum.numeric) {
      const box = document.createElement("div");
      box.className = "chart";
      box.dataset.key = datum.key;
      const title = document.createElement("div");
      title.className = "title";
      title.textContent = datum.name + " ";
      const unit = document.createElement("span");
      unit.className = "unit";
      unit.textContent = datum.unit || "";
      title.appendChild(unit);
      const canvas = document.createElement("canvas");
      canvas.dataset.key = datum.key;
      canvas.dataset.drawn = "0";
      box.appendChild(title);
      box.appendChild(canvas);
      elements.charts.appendChild(box);
      shown.box = box;
      shown.chart = new Charts.Chart(canvas);
      shown.series = { t: [], v: [] };
    }
    return shown;
  }

  function takeValues(time, values) {
    model.end = Math.max(model.end, time);
    for (const key in values) {
      const shown = model.shown.get(key);
      if (!shown) continue;
      const value = values[key];
      model.latest[key] = value;
      if (shown.series) {
        const series = shown.series;
        series.t.push(time);
        series.v.push(typeof value === "number" ? value : null);
        trimSeries(series);
      }
    }
    const keys = model.trackKeys;
    if (keys && (keys.lat in values || keys.lon in values)) {
      const lat = model.latest[keys.lat], lon = model.latest[keys.lon];
      if (typeof lat === "number" && typeof lon === "number") {
        const track = model.track;
        const n = track.lat.length;
        const la = lat * keys.latScale, lo = lon * keys.lonScale;
        if (n === 0 || track.lat[n - 1] !== la || track.lon[n - 1] !== lo) {
          track.lat.push(la);
          track.lon.push(lo);
          if (track.lat.length > MAX_TRACK) thinOut(track.lat, track.lon);
        }
      }
    }
    model.dirty = true;
  }

  function trimSeries(series) {
    const start = model.end - windowSeconds * 1.05;
    let stale = 0;
    while (stale < series.t.length && series.t[stale] < start) stale++;
    // Cutting the front is a copy: do it in steps, not for every value.
    if (stale > 512 || (stale > 0 && stale === series.t.length)) {
      series.t.splice(0, stale);
      series.v.splice(0, stale);
    }
    if (series.t.length > MAX_SERIES) thinOut(series.t, series.v);
  }

  // Keeps every other point: the shape stays, the memory halves.
  function thinOut(a, b) {
    let j = 0;
    for (let i = 0; i < a.length; i += 2, j++) { a[j] = a[i]; b[j] = b[i]; }
    a.length = j;
    b.length = j;
  }

  function logEvent(time, name, data) {
    const item = document.createElement("li");
    const stamp = document.createElement("span");
    stamp.className = "time";
    stamp.textContent = clock(time);
    const label = document.createElement("span");
    label.className = "name";
    label.textContent = name;
    item.dataset.name = name;
    item.appendChild(stamp);
    item.appendChild(label);
    item.appendChild(document.createTextNode(data));
    prepend(item);
  }

  function logNote(text) {
    const item = document.createElement("li");
    item.className = "note";
    item.textContent = clock(Date.now() / 1000) + "  " + text;
    prepend(item);
  }

  function prepend(item) {
    elements.events.insertBefore(item, elements.events.firstChild);
    while (elements.events.children.length > MAX_EVENTS) elements.events.lastChild.remove();
  }

  function clock(seconds) {
    const date = new Date(seconds * 1000);
    const pad = (n, w) => String(n).padStart(w, "0");
    return pad(date.getHours(), 2) + ":" + pad(date.getMinutes(), 2) + ":" +
      pad(date.getSeconds(), 2) + "." + pad(date.getMilliseconds(), 3);
  }

  function valueText(value) {
    if (value === null || value === undefined) return "—";
    if (typeof value === "number") {
      return Number.isInteger(value) ? String(value) : String(Number(value.toPrecision(7)));
    }
    return String(value);
  }

  // -- drawing -------------------------------------------------------------

  // When the page loaded and when it first showed values, in ms of the
  // page's clock: how long a person waits, readable from outside.
  window.addEventListener("load", () => {
    document.body.dataset.loadedMs = String(Math.round(performance.now()));
  });

  function draw() {
    if (model.dirty) {
      model.dirty = false;
      if (!document.body.dataset.firstValuesMs && Object.keys(model.latest).length) {
        document.body.dataset.firstValuesMs = String(Math.round(performance.now()));
      }
      for (const [key, shown] of model.shown) {
        shown.value.textContent = key in model.latest ? valueText(model.latest[key]) : "";
        if (shown.chart) shown.chart.draw(shown.series.t, shown.series.v, model.end, windowSeconds);
      }
      const keys = model.trackKeys;
      if (keys) {
        const heading = keys.heading === null ? null : model.latest[keys.heading];
        new Charts.Track(elements.track).draw(
          model.track.lat, model.track.lon,
          typeof heading === "number" ? heading * keys.headingScale : null);
      }
    }
    requestAnimationFrame(draw);
  }

  // -- the controls --------------------------------------------------------

  elements.form.addEventListener("submit", (submitted) => {
    submitted.preventDefault();
    elements.addError.textContent = "";
    const sent = send({
      type: "add",
      name: elements.name.value.trim(),
      unit: elements.unit.value.trim() || null,
      datatype: elements.type.value,
    });
    if (sent) {
      elements.name.value = "";
      elements.unit.value = "";
    } else {
      elements.addError.textContent = "not connected to the view's server";
    }
  });

  elements.window.addEventListener("change", () => {
    const seconds = Number(elements.window.value);
    if (isFinite(seconds) && seconds >= 5 && seconds <= 3600) {
      windowSeconds = seconds;
      model.dirty = true;
    } else {
      elements.window.value = String(windowSeconds);
    }
  });
  window.addEventListener("resize", () => { model.dirty = true; });

  connect();
  requestAnimationFrame(draw);
})();
