// Draws the report from the data the page holds: the track with its start
// and end, the altitude and speed profiles, the events on the time axis and a
// chart per recorded number, with the live view's chart code.
"use strict";

(function () {
  const data = JSON.parse(document.getElementById("data").textContent);
  const charts = window.SimwireCharts;
  const START = "#1d7d3a";
  const END = "#b3261e";
  const EVENT = "#a86400";

  function clock(seconds) {
    const whole = Math.floor(seconds);
    const h = Math.floor(whole / 3600), m = Math.floor((whole % 3600) / 60), s = whole % 60;
    const two = (n) => (n < 10 ? "0" : "") + n;
    return h ? h + ":" + two(m) + ":" + two(s) : m + ":" + two(s);
  }

  const axis = ["0:00", clock(data.duration)];
  const span = Math.max(data.duration, 1e-3);

  function chart(canvas, series) {
    new charts.Chart(canvas).draw(series.t, series.v, span, span, axis);
  }

  function mark(context, x, y, colour, text) {
    context.fillStyle = colour;
    context.beginPath();
    context.arc(x, y, 6, 0, 2 * Math.PI);
    context.fill();
    context.font = "12px system-ui, sans-serif";
    context.textAlign = "left";
    context.textBaseline = "middle";
    context.fillText(text, x + 9, y);
  }

  function drawTrack() {
    const canvas = document.getElementById("track");
    if (!data.track) {
      const context = canvas.getContext("2d");
      context.fillStyle = "#687385";
      context.font = "13px system-ui, sans-serif";
      context.fillText("no latitude and longitude recorded", 12, 24);
      return;
    }
    const track = new charts.Track(canvas);
    const lat = data.track.lat, lon = data.track.lon;
    const last = lat.length - 1;
    let heading = null;
    if (last > 0) {
      const dy = lat[last] - lat[last - 1];
      const dx = (lon[last] - lon[last - 1]) * Math.cos((lat[last] * Math.PI) / 180);
      heading = (Math.atan2(dx, dy) * 180) / Math.PI;
    }
    track.draw(lat, lon, heading);
    const context = canvas.getContext("2d");
    mark(context, track.project.x(lon[0]), track.project.y(lat[0]), START, "start");
    mark(context, track.project.x(lon[last]), track.project.y(lat[last]), END, "end");
  }

  function drawProfile(id, series) {
    const canvas = document.getElementById(id);
    document.getElementById(id + "-label").textContent = series ? series.label : id + ": not recorded";
    if (series) chart(canvas, series);
  }

  function drawEvents() {
    const canvas = document.getElementById("events");
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth, height = canvas.clientHeight;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const context = canvas.getContext("2d");
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    const left = 58, right = 6;
    const x = (t) => left + (t / span) * (width - left - right);
    context.strokeStyle = "#e3e7ee";
    context.strokeRect(left + 0.5, 0.5, width - left - right, height - 17);
    context.font = "11px system-ui, sans-serif";
    context.fillStyle = "#687385";
    context.textBaseline = "top";
    context.fillText(axis[0], left, height - 14);
    context.textAlign = "right";
    context.fillText(axis[1], width - right, height - 14);
    context.textAlign = "left";
    if (!data.events.length) {
      context.fillText("no events recorded", left + 8, 8);
      return;
    }
    context.strokeStyle = EVENT;
    context.fillStyle = EVENT;
    context.lineWidth = 2;
    const ends = [-Infinity, -Infinity];
    for (const [time, name] of data.events) {
      const px = Math.round(x(time)) + 0.5;
      context.beginPath();
      context.moveTo(px, 2);
      context.lineTo(px, height - 17);
      context.stroke();
      // A label goes on the first of two rows where it overlaps none; else
      // it is left out (the table below lists every event).
      const row = ends.findIndex((end) => px + 3 > end);
      if (row >= 0) {
        context.fillText(name, px + 3, 4 + row * 18);
        ends[row] = px + 3 + context.measureText(name).width + 6;
      }
    }
  }

  function drawCharts() {
    const box = document.getElementById("charts");
    for (const series of data.charts) {
      const item = document.createElement("div");
      const title = document.createElement("h3");
      title.textContent = series.label;
      const canvas = document.createElement("canvas");
      canvas.className = "chart";
      canvas.dataset.field = series.field;
      item.appendChild(title);
      item.appendChild(canvas);
      box.appendChild(item);
      chart(canvas, series);
    }
  }

  function listEvents() {
    const table = document.getElementById("event-table");
    if (!data.events.length) {
      table.insertRow().insertCell().textContent = "none recorded";
      return;
    }
    for (const [time, name] of data.events) {
      const row = table.insertRow();
      row.insertCell().textContent = clock(time);
      row.insertCell().textContent = name;
    }
  }

  drawTrack();
  drawProfile("altitude", data.altitude);
  drawProfile("speed", data.speed);
  drawEvents();
  drawCharts();
  listEvents();
  document.body.dataset.drawn = "yes";
})();
