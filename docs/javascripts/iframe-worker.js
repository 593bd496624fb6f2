// The site's search runs in a web worker, and a page opened from the folder
// (file://) may not start one in Chromium. There, this stands in for Worker:
// the worker's script runs in a hidden frame of the page, and messages pass
// by plain calls. Served over HTTP, the browser's own Worker runs unchanged.
// It lives in the site itself so that no page loads anything from another
// host: the site works with no network at all.
(function () {
  "use strict";
  if (location.protocol !== "file:") return;

  // A message is copied as a worker's would be: neither side shares objects.
  var copy = typeof structuredClone === "function"
    ? structuredClone
    : function (value) { return JSON.parse(JSON.stringify(value)); };

  function FrameWorker(url) {
    var target = document.createDocumentFragment();
    var self = this;
    var listeners = [];
    var waiting = [];
    var ready = false;

    this.onmessage = null;
    this.onerror = null;
    this.addEventListener = target.addEventListener.bind(target);
    this.removeEventListener = target.removeEventListener.bind(target);
    this.dispatchEvent = target.dispatchEvent.bind(target);

    function toPage(data) {
      var event = new MessageEvent("message", { data: copy(data) });
      setTimeout(function () {
        if (typeof self.onmessage === "function") self.onmessage(event);
        target.dispatchEvent(event);
      }, 0);
    }

    function toWorker(data) {
      var event = { data: copy(data), type: "message" };
      setTimeout(function () {
        listeners.forEach(function (listener) { listener(event); });
      }, 0);
    }

    var frame = document.createElement("iframe");
    frame.hidden = true;
    frame.setAttribute("aria-hidden", "true");
    frame.tabIndex = -1;
    (document.body || document.documentElement).appendChild(frame);
    var scope = frame.contentWindow;
    // What the worker's script calls as globals, in its frame.
    scope.IFrameWorker = FrameWorker;
    scope.addEventListener = function (type, listener) {
      if (type === "message") listeners.push(listener);
    };
    scope.postMessage = toPage;
    scope.importScripts = function () {
      throw new Error("importScripts is not available to a search opened from the folder");
    };
    var script = scope.document.createElement("script");
    script.src = new URL(url, document.baseURI).href;
    script.onload = function () {
      ready = true;
      waiting.splice(0).forEach(toWorker);
    };
    script.onerror = function () {
      var event = new ErrorEvent("error", { message: "the search script did not load" });
      if (typeof self.onerror === "function") self.onerror(event);
      target.dispatchEvent(event);
    };
    scope.document.head.appendChild(script);

    this.postMessage = function (data) {
      if (ready) toWorker(data);
      else waiting.push(data);
    };
    this.terminate = function () {
      listeners = [];
      frame.remove();
    };
  }

  window.IFrameWorker = FrameWorker;
  window.Worker = FrameWorker;
})();
