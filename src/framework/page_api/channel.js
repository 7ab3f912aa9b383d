// The framework's end of the page API, in every main-frame document, in a script world of its own
// (not the page's): only this script holds the web channel (QWebChannel is prepended to it), so
// nothing a page runs can speak to the native side except through the calls below, and every
// message carries the id the framework gave this document when it said hello with its address.
//
// With the page API of the page's world (core.js) it talks through window events whose detail is
// text, the one kind of value both worlds read alike:
//   "tavrix-call"   page → here: JSON [id, command, kind] + "\n" + the arguments text; taken
//                   calls are cancelled, so that the sender knows they arrived
//   "tavrix-answer" here → page: JSON [id, ok, text]
//   "tavrix-event"  here → page: JSON [handler, event JSON text]
// TAVRIX_MAX_BODY (the framework's limit on a call's arguments), TAVRIX_MAX_CALLS_IN_FLIGHT and
// TAVRIX_REFUSALS (the native side's refusal texts, as the parts around the command's name) are
// defined before this script.
(function () {
  'use strict';
  if (window.__tavrixChannelStarted) return;
  window.__tavrixChannelStarted = true;
  var bridge = null;
  var documentId = null;
  // Whether this document may call at all: unknown (null) until the hello is answered, then as
  // the native side says, again whenever the server address in effect changes.
  var admitted = null;
  // Calls sent across or waiting for the hello, not answered yet.
  var inFlight = 0;
  var queue = [];

  function toPage(type, detail) { window.dispatchEvent(new CustomEvent(type, { detail: detail })); }

  function refuse(id, text) { toPage('tavrix-answer', JSON.stringify([id, false, text])); }

  // The calls the native side would refuse whatever they carry are refused here, before their
  // arguments are even looked at: a document that may not call sends nothing across, and one
  // that waits for too many answers sends no more until some come. The native side checks the
  // same again.
  function earlyRefusal(command) {
    var parts = null;
    if (admitted === false) parts = TAVRIX_REFUSALS.notAllowed;
    else if (inFlight >= TAVRIX_MAX_CALLS_IN_FLIGHT) parts = TAVRIX_REFUSALS.tooManyCalls;
    return parts && parts[0] + command + parts[1];
  }

  function send(call) { bridge.invoke(documentId, call[0], call[1], call[2], call[3]); }

  function onCall(e) {
    var detail = e.detail;
    if (typeof detail !== 'string') return;
    var cut = detail.indexOf('\n');
    if (cut < 0 || cut > 65536) return;
    var head;
    try { head = JSON.parse(detail.slice(0, cut)); } catch (x) { return; }
    if (!Array.isArray(head) || head.length !== 3) return;
    for (var i = 0; i < 3; i++) if (typeof head[i] !== 'string') return;
    // Taken: the page API learns that its call reached this script.
    e.preventDefault();
    var refusal = earlyRefusal(head[1]);
    if (refusal) {
      refuse(head[0], refusal);
      return;
    }
    inFlight++;
    var data = detail.slice(cut + 1);
    // A body above the limit does not cross over at all (its transfer alone would hold the
    // native event loop); the native side answers it with its refusal.
    var call = data.length > TAVRIX_MAX_BODY ? [head[0], head[1], 'oversized', '']
                                             : [head[0], head[1], head[2], data];
    if (bridge) send(call); else queue.push(call);
  }

  // A document that is opened again (document.open(), or a document.write after it has loaded)
  // loses every listener of its window, in every script world, while it stays the same document
  // with the same scripts: this script listens again as soon as the document's content is
  // replaced, which the opening does.
  function attach() { window.addEventListener('tavrix-call', onCall); }
  attach();
  new MutationObserver(attach).observe(document, { childList: true });

  function connect(transport) {
    new QWebChannel(transport, function (channel) {
      var b = channel.objects.tavrix;
      b.answered.connect(function (doc, id, ok, text) {
        if (doc !== documentId) return;
        if (inFlight > 0) inFlight--;
        toPage('tavrix-answer', JSON.stringify([id, ok, text]));
      });
      b.delivered.connect(function (doc, handler, eventText) {
        if (doc === documentId) toPage('tavrix-event', JSON.stringify([handler, eventText]));
      });
      b.admission.connect(function (doc, ok) {
        if (doc === documentId) admitted = ok === true;
      });
      b.hello(String(location.href), function (answer) {
        documentId = answer.document;
        admitted = answer.admitted === true;
        bridge = b;
        var waiting = queue;
        queue = [];
        waiting.forEach(function (call) {
          if (admitted) {
            send(call);
            return;
          }
          inFlight--;
          refuse(call[0], earlyRefusal(call[1]));
        });
      });
    });
  }

  (function waitForTransport(attempt) {
    if (window.qt && window.qt.webChannelTransport) connect(window.qt.webChannelTransport);
    else if (attempt < 200) setTimeout(function () { waitForTransport(attempt + 1); }, 5);
  })(0);
})();
