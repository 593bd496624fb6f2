// Drawing on canvas: a time chart of one number over a sliding window, and
// the track of latitude and longitude with the current position and heading.
// No library: a few hundred points a second need nothing more than lines.
"use strict";

(function () {
  const INK = "#1d2330";
  const MUTED = "#687385";
  const GRID = "#e3e7ee";
  const LINE = "#1f6fb2";
  const TRACK = "#6d8db0";
  const AIRCRAFT = "#b3261e";

  // Sizes the canvas's pixels to its box and the screen's density, so that
  // lines stay sharp; gives the context scaled to CSS pixels.
  function prepare(canvas) {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth || canvas.width));
    const height = Math.max(1, Math.round(canvas.clientHeight || canvas.height));
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const context = canvas.getContext("2d");
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    return { context: context, width: width, height: height };
  }

  function formatNumber(value) {
    if (!isFinite(value)) return String(value);
    const magnitude = Math.abs(value);
    if (magnitude >= 1e6 || (magnitude > 0 && magnitude < 1e-3)) return value.toExponential(2);
    return String(Number(value.toPrecision(magnitude >= 100 ? 6 : 4)));
  }

  // The labels of an axis from low to high, with as many digits as it takes
  // for the two to read apart (46.0001 and 45.9999 are not "46" and "46").
  function axisLabels(low, high) {
    const span = high - low;
    const magnitude = Math.max(Math.abs(low), Math.abs(high));
    if (!isFinite(span) || !(span > 0)) return [formatNumber(low), formatNumber(high)];
    if (magnitude >= 1e6 || magnitude < 1e-3) {
      const digits = Math.min(12, Math.max(2, Math.ceil(Math.log10(magnitude / span)) + 1));
      return [low.toExponential(digits), high.toExponential(digits)];
    }
    const decimals = Math.min(12, Math.max(0, Math.ceil(-Math.log10(span)) + 1));
    return [low.toFixed(decimals), high.toFixed(decimals)];
  }

  // One number against time: `times` and `values` are parallel arrays in
  // order of time (seconds); the right edge is `end`, the window `span`.
  class Chart {
    constructor(canvas) {
      this.canvas = canvas;
    }

    // `axis`, when given, names the left and right ends of the time axis
    // (a finished recording has no "now").
    draw(times, values, end, span, axis) {
      const { context, width, height } = prepare(this.canvas);
      const left = 58, right = 6, top = 6, bottom = 16;
      const plotWidth = width - left - right, plotHeight = height - top - bottom;
      const start = end - span;
      let first = times.length;
      for (let i = 0; i < times.length; i++) {
        if (times[i] >= start) { first = i; break; }
      }
      let low = Infinity, high = -Infinity;
      for (let i = first; i < values.length; i++) {
        const v = values[i];
        if (v === null) continue;
        if (v < low) low = v;
        if (v > high) high = v;
      }
      context.font = "11px system-ui, sans-serif";
      context.fillStyle = MUTED;
      context.strokeStyle = GRID;
      context.lineWidth = 1;
      context.strokeRect(left + 0.5, top + 0.5, plotWidth, plotHeight);
      context.textBaseline = "top";
      context.textAlign = "left";
      context.fillText(axis ? axis[0] : "-" + Math.round(span) + " s", left, top + plotHeight + 3);
      context.textAlign = "right";
      context.fillText(axis ? axis[1] : "now", left + plotWidth, top + plotHeight + 3);
      let drawn = 0;
      if (low <= high) {
        if (high === low) { high += 1; low -= 1; }
        const pad = (high - low) * 0.08;
        high += pad; low -= pad;
        context.textAlign = "right";
        context.textBaseline = "top";
        const labels = axisLabels(low, high);
        context.fillText(labels[1], left - 4, top);
        context.textBaseline = "bottom";
        context.fillText(labels[0], left - 4, top + plotHeight);
        const x = (t) => left + ((t - start) / span) * plotWidth;
        const y = (v) => top + (1 - (v - low) / (high - low)) * plotHeight;
        context.save();
        context.beginPath();
        context.rect(left, top, plotWidth, plotHeight);
        context.clip();
        context.strokeStyle = LINE;
        context.lineWidth = 1.5;
        context.beginPath();
        // Many points to a pixel column are drawn as that column's extent,
        // so the cost follows the width, not the number of points.
        let column = -1, columnLow = 0, columnHigh = 0, open = false;
        const flush = () => {
          if (column < 0) return;
          const yLow = y(columnLow), yHigh = y(columnHigh);
          if (!open) { context.moveTo(column, yLow); open = true; } else context.lineTo(column, yLow);
          if (yHigh !== yLow) context.lineTo(column, yHigh);
        };
        for (let i = Math.max(0, first - 1); i < times.length; i++) {
          const v = values[i];
          if (v === null) { flush(); column = -1; open = false; continue; }
          const px = Math.round(x(times[i]));
          if (px !== column) {
            flush();
            column = px; columnLow = v; columnHigh = v;
          } else {
            if (v < columnLow) columnLow = v;
            if (v > columnHigh) columnHigh = v;
          }
          drawn++;
        }
        flush();
        context.stroke();
        context.restore();
      } else {
        context.textAlign = "center";
        context.textBaseline = "middle";
        context.fillText("no values in the window", left + plotWidth / 2, top + plotHeight / 2);
      }
      this.canvas.dataset.drawn = String(drawn);
      this.canvas.dataset.span = String(span);
      return drawn;
    }
  }

  // The track on a plain projection: east-west distances shrink with the
  // cosine of the latitude, so that the shape on screen is the shape on the
  // ground near the track.
  class Track {
    constructor(canvas) {
      this.canvas = canvas;
    }

    draw(latitudes, longitudes, heading) {
      const { context, width, height } = prepare(this.canvas);
      const count = latitudes.length;
      this.canvas.dataset.points = String(count);
      context.font = "12px system-ui, sans-serif";
      context.fillStyle = MUTED;
      if (count === 0) {
        context.textAlign = "center";
        context.textBaseline = "middle";
        context.fillText("no position yet", width / 2, height / 2);
        return;
      }
      let south = Infinity, north = -Infinity, west = Infinity, east = -Infinity;
      for (let i = 0; i < count; i++) {
        south = Math.min(south, latitudes[i]); north = Math.max(north, latitudes[i]);
        west = Math.min(west, longitudes[i]); east = Math.max(east, longitudes[i]);
      }
      const middle = (south + north) / 2;
      const squeeze = Math.max(0.01, Math.cos((middle * Math.PI) / 180));
      // At least about 200 m across, so that a standing aircraft is not a
      // single point blown up to the whole canvas.
      const spanY = Math.max(north - south, 0.002);
      const spanX = Math.max((east - west) * squeeze, 0.002);
      const margin = 24;
      const scale = Math.min((width - 2 * margin) / spanX, (height - 2 * margin) / spanY);
      const centreX = ((west + east) / 2) * squeeze, centreY = middle;
      const x = (lon) => width / 2 + (lon * squeeze - centreX) * scale;
      const y = (lat) => height / 2 - (lat - centreY) * scale;
      // Kept for whoever marks places on the track afterwards.
      this.project = { x: x, y: y };

      context.strokeStyle = GRID;
      context.strokeRect(0.5, 0.5, width - 1, height - 1);
      context.strokeStyle = TRACK;
      context.lineWidth = 2;
      context.lineJoin = "round";
      context.beginPath();
      context.moveTo(x(longitudes[0]), y(latitudes[0]));
      for (let i = 1; i < count; i++) context.lineTo(x(longitudes[i]), y(latitudes[i]));
      context.stroke();

      const px = x(longitudes[count - 1]), py = y(latitudes[count - 1]);
      context.save();
      context.translate(px, py);
      context.rotate((((heading === null || heading === undefined) ? 0 : heading) * Math.PI) / 180);
      context.fillStyle = AIRCRAFT;
      context.beginPath();
      context.moveTo(0, -11);
      context.lineTo(7, 8);
      context.lineTo(0, 4);
      context.lineTo(-7, 8);
      context.closePath();
      context.fill();
      context.restore();

      // A scale bar: the ground distance of 100 pixels.
      const metres = (100 / scale) * 111320;
      context.fillStyle = INK;
      context.textAlign = "left";
      context.textBaseline = "bottom";
      context.fillText(
        "100 px ≈ " + (metres >= 1000 ? (metres / 1000).toFixed(1) + " km" : Math.round(metres) + " m"),
        8, height - 6);
      context.textAlign = "right";
      context.fillText(
        latitudes[count - 1].toFixed(5) + ", " + longitudes[count - 1].toFixed(5),
        width - 8, height - 6);
    }
  }

  window.SimwireCharts = {
    Chart: Chart, Track: Track, formatNumber: formatNumber, axisLabels: axisLabels,
  };
})();
