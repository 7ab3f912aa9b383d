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
//   "tavrix-event"  here → page: JSON [[handler, listener id], ...] + "\n" + the event's JSON
//                   text, once per event for all the document's listeners that hear it
// TAVRIX_MAX_BODY (the framework's limit on a call's arguments, in bytes of UTF-8, the unit the
// native side counts), TAVRIX_PIECE_UNITS (the most characters one message carries),
// TAVRIX_MAX_CALLS_IN_FLIGHT, TAVRIX_REFUSALS (the native side's refusal texts, as the parts
// around the command's name) and asTasks (tasks.js) are defined before this script.
//
// Arguments longer than one piece cross as an upload: the native side takes them a piece at a
// time, and this script sends each piece only once the previous one was taken, so that the native
// event loop is never held for more than one piece. One call's upload is under way at a time; the
// others wait their turn. The arguments of a call can also be made while they are sent (core.js:
// a member given as bytes goes as their Base64): its head then carries a fourth element, the size
// its arguments will have, and the page's API hands over each next part when asked:
//   "tavrix-pull"  here → page: JSON [id]
//   "tavrix-part"  page → here: JSON [id, state] + "\n" + text; state "more", "last" or "failed"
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
  var uploads = [];
  var uploading = null;
  var pulls = new Map();

  function toPage(type, detail) { window.dispatchEvent(new CustomEvent(type, { detail: detail })); }

  // A refusal made here reaches the page as a task of its own, never within the dispatch of the
  // call it answers (see asTasks).
  var refusals = asTasks(function (answer) { toPage('tavrix-answer', answer); });
  function refuse(id, text) { refusals(JSON.stringify([id, false, text])); }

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
  function post(call) { if (bridge) send(call); else queue.push(call); }

  // The size of a text in UTF-8; the count stops once it is above `limit`.
  function utf8Size(text, limit) {
    var size = text.length;
    var i = text.search(/[^\x00-\x7f]/);
    if (i < 0) return size;
    for (; i < text.length && size <= limit; i++) {
      var c = text.charCodeAt(i);
      if (c < 0x80) continue;
      if (c < 0x800) {
        size += 1;
      } else if (c >= 0xd800 && c < 0xdc00 && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        size += 2;
        i++;
      } else {
        size += 2;
      }
    }
    return size;
  }

  // JSON head + "\n" + text, the head an array of one of the lengths given, its first a string.
  function readHead(detail, lengths) {
    if (typeof detail !== 'string') return null;
    var cut = detail.indexOf('\n');
    if (cut < 0 || cut > 65536) return null;
    var head;
    try { head = JSON.parse(detail.slice(0, cut)); } catch (x) { return null; }
    if (!Array.isArray(head) || lengths.indexOf(head.length) < 0 || typeof head[0] !== 'string') return null;
    return { head: head, text: detail.slice(cut + 1) };
  }

  function onCall(e) {
    var call = readHead(e.detail, [3, 4]);
    if (!call) return;
    var head = call.head, data = call.text;
    for (var i = 1; i < 3; i++) if (typeof head[i] !== 'string') return;
    if (head.length === 4 && (typeof head[3] !== 'number' || !(head[3] >= 0))) return;
    // Taken: the page API learns that its call reached this script.
    e.preventDefault();
    var refusal = earlyRefusal(head[1]);
    if (refusal) {
      refuse(head[0], refusal);
      return;
    }
    inFlight++;
    var upload = { id: head[0], command: head[1], kind: head[2], text: data, at: 0, final: true };
    if (head.length === 4) {
      // Made while it is sent: only its size is known yet.
      upload.size = head[3];
      upload.final = false;
    } else {
      upload.size = utf8Size(data, TAVRIX_MAX_BODY);
    }
    // A body above the limit does not cross over at all (its transfer alone would hold the
    // native event loop); the native side answers it with its refusal.
    if (upload.size > TAVRIX_MAX_BODY) {
      post([head[0], head[1], 'oversized', '']);
    } else if (upload.final && data.length <= TAVRIX_PIECE_UNITS) {
      post([head[0], head[1], head[2], data]);
    } else {
      uploads.push(upload);
      nextUpload();
    }
  }

  function nextUpload() {
    if (uploading || !bridge || !uploads.length) return;
    var u = uploading = uploads.shift();
    bridge.upload(documentId, u.id, u.command, u.kind, u.size, function (wanted) {
      if (wanted) sendPiece(u); else uploadDone(u);
    });
  }

  // Whatever ends an upload ends it here once: the last piece taken, a refusal of either side, or
  // its answer (the native side refuses one that stalled without a word to the upload itself).
  // Replies about it that come after are ignored, and the next upload starts.
  function uploadDone(u) {
    if (u.done) return;
    u.done = true;
    pulls.delete(u.id);
    if (uploading === u) uploading = null;
    nextUpload();
  }

  function answeredUpload(id) {
    if (uploading && uploading.id === id) uploadDone(uploading);
  }

  function sendPiece(u) {
    if (u.done) return;
    if (u.at >= u.text.length && !u.final) {
      pulls.set(u.id, function (state, text) {
        if (state === 'failed') {
          bridge.cancel(documentId, u.id);
          uploadDone(u);
          return;
        }
        u.text = text;
        u.at = 0;
        u.final = state === 'last';
        sendPiece(u);
      });
      toPage('tavrix-pull', JSON.stringify([u.id]));
      return;
    }
    var end = Math.min(u.at + TAVRIX_PIECE_UNITS, u.text.length);
    // A character of two units is never cut in two.
    if (end < u.text.length && end - 1 > u.at && (u.text.charCodeAt(end - 1) & 0xfc00) === 0xd800) end--;
    var piece = u.text.slice(u.at, end);
    u.at = end;
    var last = u.final && end >= u.text.length;
    bridge.append(documentId, u.id, piece, last, function (taken) {
      if (taken && !last) sendPiece(u); else uploadDone(u);
    });
  }

  function onPart(e) {
    var part = readHead(e.detail, [2]);
    var take = part && pulls.get(part.head[0]);
    if (!take) return;
    pulls.delete(part.head[0]);
    var state = part.head[1];
    take(state === 'more' || state === 'last' ? state : 'failed', part.text);
  }

  // A document that is opened again (document.open(), or a document.write after it has loaded)
  // loses every listener of its window, in every script world, while it stays the same document
  // with the same scripts: this script listens again as soon as the document's content is
  // replaced, which the opening does.
  function attach() {
    window.addEventListener('tavrix-call', onCall);
    window.addEventListener('tavrix-part', onPart);
  }
  attach();
  new MutationObserver(attach).observe(document, { childList: true });

  function connect(transport) {
    new QWebChannel(transport, function (channel) {
      var b = channel.objects.tavrix;
      b.answered.connect(function (doc, id, ok, text) {
        if (doc !== documentId) return;
        if (inFlight > 0) inFlight--;
        answeredUpload(id);
        toPage('tavrix-answer', JSON.stringify([id, ok, text]));
      });
      b.delivered.connect(function (doc, listeners, eventText) {
        if (doc === documentId) toPage('tavrix-event', listeners + '\n' + eventText);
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
        if (!admitted) {
          uploads.forEach(function (u) {
            inFlight--;
            refuse(u.id, earlyRefusal(u.command));
          });
          uploads = [];
        }
        nextUpload();
      });
    });
  }

  (function waitForTransport(attempt) {
    if (window.qt && window.qt.webChannelTransport) connect(window.qt.webChannelTransport);
    else if (attempt < 200) setTimeout(function () { waitForTransport(attempt + 1); }, 5);
  })(0);
})();
