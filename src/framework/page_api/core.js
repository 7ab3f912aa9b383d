// The framework's page API: window.__TAVRIX__, given to every main-frame document of every window
// at document creation. It holds no channel to the native side: calls and answers pass through
// window events to the framework's own script in a world the page cannot reach (channel.js), which
// alone speaks to the native side.
//
//   __TAVRIX__.core.invoke(command, args)  → Promise; resolves with the JSON answer, rejects with
//                                            one string. args: an object (default {}), or an
//                                            ArrayBuffer / typed array for a byte payload.
//   __TAVRIX__.core.base64(bytes)          → a member of args that is sent as the Base64 text of
//                                            a Blob, ArrayBuffer or typed array's bytes
//   __TAVRIX__.event.listen(event, handler) → Promise<unlisten function>; handler({event, id, payload})
//   __TAVRIX__.event.once / unlisten / emit / emitTo
//   __TAVRIX__.app, .window, .webview, .path, .image, .menu, .tray, .dpi, .mocks: thin wrappers
//   that invoke the `plugin:<name>|<command>` commands.
// asTasks (tasks.js) is defined before this script.
(function () {
  'use strict';
  if (window.__TAVRIX__) return;
  var nextId = 1;
  var pending = new Map();
  var handlers = new Map();

  // A call refused here, before it reached the channel script, is rejected in a task of its own,
  // as the channel script's own refusals are (see asTasks).
  var refusals = asTasks(function (refusal) {
    var p = pending.get(refusal[0]);
    if (!p) return;
    pending.delete(refusal[0]);
    streams.delete(refusal[0]);
    p.reject(refusal[1]);
  });
  function refuse(id, text) { refusals([id, text]); }

  function toBase64(view) {
    var bytes = new Uint8Array(view.buffer || view, view.byteOffset || 0, view.byteLength);
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = String(nextId++);
      pending.set(id, { resolve: resolve, reject: reject });
      var kind = 'json', data, parts;
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          kind = 'bytes';
          data = toBase64(args);
        } else if ((parts = argumentParts(args))) {
          data = partsSize(parts);
        } else {
          data = JSON.stringify(args === undefined ? {} : args);
          if (data === undefined) data = 'null';
        }
      } catch (e) {
        refuse(id, String(e && e.message ? e.message : e));
        return;
      }
      if (parts) {
        // Only the size goes now; the parts are made when the channel asks for them.
        streams.set(id, partSource(parts));
        toChannel(id, String(command), JSON.stringify([id, String(command), kind, data]) + '\n');
      } else {
        toChannel(id, String(command), JSON.stringify([id, String(command), kind]) + '\n' + data);
      }
    });
  }

  // True when the framework's channel script took the call.
  function dispatchCall(detail) {
    return !window.dispatchEvent(new CustomEvent('tavrix-call', { detail: detail, cancelable: true }));
  }

  // A call that nothing took was made while the document was being opened again, after its
  // listeners were gone and before the channel listens again: it is tried once more when the
  // document's content change has been seen (the channel listens again then), else it is
  // refused rather than wait for an answer that cannot come.
  function toChannel(id, command, detail) {
    if (dispatchCall(detail)) return;
    queueMicrotask(function () {
      if (dispatchCall(detail)) return;
      refuse(id, 'Command ' + command + ' refused: the page API of this document lost its connection ' +
                 'to the client when the document was opened again');
    });
  }

  function fromChannel(e) {
    if (typeof e.detail !== 'string') return null;
    try { return JSON.parse(e.detail); } catch (x) { return null; }
  }

  function onAnswer(e) {
    var a = fromChannel(e);
    if (!Array.isArray(a)) return;
    streams.delete(a[0]);
    var p = pending.get(a[0]);
    if (!p) return;
    pending.delete(a[0]);
    if (a[1] === true) {
      var value;
      try { value = JSON.parse(a[2]); } catch (x) { p.reject(String(x)); return; }
      p.resolve(value);
    } else {
      p.reject(a[2]);
    }
  }

  // A member of a call's args given as __TAVRIX__.core.base64(bytes) is sent as the Base64 text of
  // the bytes (a Blob, an ArrayBuffer, a typed array or a DataView), made a part at a time while
  // the arguments cross (channel.js): a large file is never held as one text, which the engine
  // could not even make above about 512 Mi characters.
  var BLOCK = 3 * 65536;  // bytes per part: 256 Ki characters of Base64, one piece
  var streams = new Map();

  function Base64Of(bytes) { this.bytes = bytes; }
  function isBlob(value) { return typeof Blob === 'function' && value instanceof Blob; }
  function base64(bytes) {
    if (!(isBlob(bytes) || bytes instanceof ArrayBuffer || ArrayBuffer.isView(bytes)))
      throw new TypeError('base64() takes a Blob, an ArrayBuffer or a typed array');
    return Object.freeze(new Base64Of(bytes));
  }

  // The arguments as texts and byte sources in turn, or null when no member is given as bytes.
  function argumentParts(args) {
    if (!args || typeof args !== 'object' || Array.isArray(args)) return null;
    var keys = Object.keys(args);
    if (!keys.some(function (k) { return args[k] instanceof Base64Of; })) return null;
    var parts = [], text = '{', first = true;
    keys.forEach(function (k) {
      var v = args[k];
      var json = v instanceof Base64Of ? null : JSON.stringify(v);
      if (json === undefined) return;
      text += (first ? '' : ',') + JSON.stringify(k) + ':';
      first = false;
      if (json !== null) {
        text += json;
        return;
      }
      parts.push(text + '"', v.bytes);
      text = '"';
    });
    parts.push(text + '}');
    return parts;
  }

  function partsSize(parts) {
    var encoder = new TextEncoder();
    return parts.reduce(function (size, part) {
      if (typeof part === 'string') return size + encoder.encode(part).length;
      return size + 4 * Math.ceil((isBlob(part) ? part.size : part.byteLength) / 3);
    }, 0);
  }

  // Each call gives the next part's text and whether it is the last.
  function partSource(parts) {
    var index = 0, at = 0;
    return function () {
      var part = parts[index];
      if (typeof part === 'string') {
        index++;
        return Promise.resolve({ text: part, last: index === parts.length });
      }
      var total = isBlob(part) ? part.size : part.byteLength;
      var from = at, to = Math.min(at + BLOCK, total);
      at = to;
      if (at >= total) {
        index++;
        at = 0;
      }
      var last = index === parts.length;
      if (isBlob(part)) {
        return part.slice(from, to).arrayBuffer().then(function (buffer) {
          return { text: toBase64(buffer), last: last };
        });
      }
      var view = new Uint8Array(part.buffer || part, part.byteOffset || 0, total);
      return Promise.resolve({ text: toBase64(view.subarray(from, to)), last: last });
    };
  }

  function givePart(id, state, text) {
    window.dispatchEvent(new CustomEvent('tavrix-part', { detail: JSON.stringify([id, state]) + '\n' + text }));
  }

  function onPull(e) {
    var a = fromChannel(e);
    if (!Array.isArray(a)) return;
    var id = a[0], next = streams.get(id);
    if (!next) return;
    // A part that cannot be made at once (bytes of a buffer the page has given away meanwhile)
    // fails the call as one that cannot be read does, rather than leave the upload waiting.
    new Promise(function (made) { made(next()); }).then(function (part) {
      if (part.last) streams.delete(id);
      givePart(id, part.last ? 'last' : 'more', part.text);
    }, function (error) {
      streams.delete(id);
      givePart(id, 'failed', '');
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      p.reject(String(error && error.message ? error.message : error));
    });
  }

  // One event for all of this document's listeners that hear it: its text is read once, and each
  // handler gets an object of its own (with its listener's id) around the one payload.
  function onEvent(e) {
    if (typeof e.detail !== 'string') return;
    var cut = e.detail.indexOf('\n');
    if (cut < 0) return;
    var targets;
    try { targets = JSON.parse(e.detail.slice(0, cut)); } catch (x) { return; }
    if (!Array.isArray(targets)) return;
    targets = targets.filter(function (t) { return Array.isArray(t) && handlers.has(t[0]); });
    if (!targets.length) return;
    var event;
    try { event = JSON.parse(e.detail.slice(cut + 1)); } catch (x) { return; }
    if (!event || typeof event !== 'object') return;
    targets.forEach(function (t) {
      var h = handlers.get(t[0]);
      if (!h) return;
      try { h({ event: event.event, id: t[1], payload: event.payload }); } catch (x) { console.error(x); }
    });
  }

  // Opening the document again (document.open(), a document.write after load) removes every
  // window listener while this object stays: listen again when the document's content is
  // replaced, as the channel script does.
  function attach() {
    window.addEventListener('tavrix-answer', onAnswer);
    window.addEventListener('tavrix-event', onEvent);
    window.addEventListener('tavrix-pull', onPull);
  }
  attach();
  new MutationObserver(attach).observe(document, { childList: true });

  function transformCallback(callback, once) {
    var id = nextId++;
    handlers.set(id, function (value) {
      if (once) handlers.delete(id);
      if (callback) callback(value);
    });
    return id;
  }

  function plugin(name) {
    return function (command, args) { return invoke('plugin:' + name + '|' + command, args); };
  }
  var ev = plugin('event');

  function listen(event, handler, options) {
    var target = options && options.target !== undefined ? options.target : { kind: 'Any' };
    var handlerId = transformCallback(handler, false);
    return ev('listen', { event: event, target: target, handler: handlerId }).then(function (eventId) {
      return function () {
        handlers.delete(handlerId);
        return ev('unlisten', { event: event, eventId: eventId });
      };
    }, function (error) {
      handlers.delete(handlerId);
      throw error;
    });
  }

  function once(event, handler, options) {
    var unlisten = null;
    return listen(event, function (e) {
      if (unlisten) unlisten();
      handler(e);
    }, options).then(function (u) { unlisten = u; return u; });
  }

  var win = plugin('window');
  function currentLabel() { return typeof TAVRIX_WINDOW_LABEL === 'string' ? TAVRIX_WINDOW_LABEL : 'main'; }
  function windowApi(label) {
    var call = function (command) { return function () { return win(command, { label: label }); }; };
    var api = { label: label };
    ['innerSize', 'outerSize', 'innerPosition', 'outerPosition', 'scaleFactor', 'isFocused',
     'isVisible', 'isMinimized', 'isMaximized', 'isFullscreen', 'isResizable', 'isMaximizable',
     'isMinimizable', 'isClosable', 'isDecorated', 'isEnabled', 'isAlwaysOnTop', 'title',
     'theme', 'currentMonitor', 'primaryMonitor', 'availableMonitors', 'cursorPosition',
     'toggleMaximize'].forEach(function (name) {
      var command = name === 'toggleMaximize' ? 'internal_toggle_maximize'
          : name.replace(/[A-Z]/g, function (c) { return '_' + c.toLowerCase(); });
      api[name] = call(command);
    });
    api.listen = function (event, handler) { return listen(event, handler, { target: { kind: 'Window', label: label } }); };
    api.emit = function (event, payload) { return ev('emit', { event: event, payload: payload }); };
    return api;
  }

  var appCall = plugin('app');
  var api = {
    core: {
      invoke: invoke,
      base64: base64,
      transformCallback: transformCallback,
      isTavrix: true
    },
    event: {
      listen: listen,
      once: once,
      unlisten: function (event, eventId) { return ev('unlisten', { event: event, eventId: eventId }); },
      emit: function (event, payload) { return ev('emit', { event: event, payload: payload }); },
      emitTo: function (target, event, payload) {
        return ev('emit_to', { target: typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target, event: event, payload: payload });
      }
    },
    app: {
      getName: function () { return appCall('name'); },
      getVersion: function () { return appCall('version'); },
      getIdentifier: function () { return appCall('identifier'); },
      getFrameworkVersion: function () { return appCall('framework_version'); },
      getBundleType: function () { return appCall('bundle_type'); }
    },
    window: {
      getCurrentWindow: function () { return windowApi(currentLabel()); },
      getAllWindows: function () {
        return win('get_all_windows', {}).then(function (labels) { return labels.map(windowApi); });
      },
      availableMonitors: function () { return win('available_monitors', {}); },
      primaryMonitor: function () { return win('primary_monitor', {}); },
      currentMonitor: function () { return win('current_monitor', { label: currentLabel() }); },
      cursorPosition: function () { return win('cursor_position', {}); }
    },
    webview: {
      getAllWebviews: function () { return plugin('webview')('get_all_webviews', {}); }
    },
    webviewWindow: {
      getCurrentWebviewWindow: function () { return windowApi(currentLabel()); }
    },
    path: { invoke: plugin('path') },
    image: { invoke: plugin('image') },
    menu: { invoke: plugin('menu') },
    tray: { invoke: plugin('tray') },
    dpi: {},
    mocks: {}
  };
  Object.defineProperty(window, '__TAVRIX__', { value: api, writable: false, configurable: false });
})();
