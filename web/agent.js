// The desktop agent, evaluated by the client in every page of its windows at each page-load
// notification. It marks the document as shown by the desktop client, reports presence and
// inventory heartbeats to the page's own server, gives the page the bridge objects
// window.desktop and window.desktopWindow, and tags ticket-creation forms with their source.
// It acts on http and https pages and on the client's own pages (the orvane: local origin).
(function () {
  'use strict';
  var protocol = window.location.protocol;
  if (protocol !== 'http:' && protocol !== 'https:' && protocol !== 'orvane:') return;
  // The notification of a load's start can reach the new document before it has a root element;
  // the agent then leaves it to the notification of the same load's end, which finds it parsed
  // (and finds the page's own listeners in place).
  if (!document.documentElement) return;
  if (window.__orvaneDesktopAgentStarted) return;
  window.__orvaneDesktopAgentStarted = true;

  var IDLE_MS = 120000;
  var PRESENCE_INTERVAL_MS = 30000;
  var INVENTORY_INTERVAL_MS = 300000;
  var SOURCE = 'desktop';
  var MARKER_CLASS = 'tavrix-webview';
  var TUNING_STYLE_ID = 'orvane-desktop-tuning-style';
  var TICKET_FORMS = 'form#ticketCreateForm, form[action="/tickets/new"]';

  // The service's own page scripts send presence too; both use one session id.
  var sessionId = window.__tavrixPresenceSessionId;
  if (typeof sessionId !== 'string' || !sessionId) {
    sessionId = 'desktop-' + Math.random().toString(36).slice(2) + Date.now().toString(36);
  }
  window.__tavrixPresenceSessionId = sessionId;
  var lastActivity = Date.now();
  var lastState = '';

  var root = document.documentElement;
  if (root) root.classList.add(MARKER_CLASS);
  if (!document.getElementById(TUNING_STYLE_ID)) {
    var scope = 'html.' + MARKER_CLASS + ' ';
    var style = document.createElement('style');
    style.id = TUNING_STYLE_ID;
    style.textContent =
      scope + '.msng-list{contain:content;will-change:scroll-position;transform:translateZ(0);' +
      'backface-visibility:hidden;scroll-behavior:auto!important}\n' +
      scope + '.msng-item{contain:layout paint style;transform:translateZ(0)}\n' +
      scope + '.msng-item-av,' + scope + '.msng-item-body,' + scope + '.msng-search-wrap,' +
      scope + '.msng-filter-tabs{transform:translateZ(0)}\n' +
      scope + '.msng-fab-menu,' + scope + '.msng-fab-main{will-change:auto}\n';
    (document.head || root).appendChild(style);
  }

  // Heartbeats go to the page's own origin and must outlive the page (keepalive); their answers
  // do not matter, and a failure is never the page's concern.
  async function post(path, payload) {
    try {
      await fetch(path, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        keepalive: true,
        body: JSON.stringify(payload || {})
      });
    } catch (e) {}
  }

  function hasFocus() {
    return typeof document.hasFocus === 'function' ? document.hasFocus() : true;
  }

  function presenceState() {
    return !document.hidden && hasFocus() && Date.now() - lastActivity < IDLE_MS ? 'online' : 'away';
  }

  function pingPresence() {
    var state = presenceState();
    lastState = state;
    return post('/presence/ping', { state: state, source: SOURCE, session_id: sessionId });
  }

  function pingInventory() {
    return post('/agent/inventory/ping', {});
  }

  function activity() {
    var wasAway = lastState === 'away';
    lastActivity = Date.now();
    if (wasAway && !document.hidden && hasFocus()) pingPresence();
  }

  ['pointerdown', 'keydown', 'touchstart', 'wheel'].forEach(function (type) {
    window.addEventListener(type, activity, { passive: true });
  });
  window.addEventListener('focus', activity);
  document.addEventListener('visibilitychange', function () { pingPresence(); });

  pingPresence();
  pingInventory();
  setInterval(pingPresence, PRESENCE_INTERVAL_MS);
  setInterval(pingInventory, INVENTORY_INTERVAL_MS);
  window.addEventListener('pagehide', function () {
    post('/presence/offline', { source: SOURCE, session_id: sessionId });
  });

  function isObject(value) {
    return value !== null && (typeof value === 'object' || typeof value === 'function');
  }
  var desktop = isObject(window.desktop) ? window.desktop : {};
  var desktopWindow = isObject(window.desktopWindow) ? window.desktopWindow : {};
  window.desktop = desktop;
  window.desktopWindow = desktopWindow;
  desktop.isDesktop = true;
  desktopWindow.isDesktop = true;
  desktopWindow.hasCustomTitlebar = false;
  if (root) root.classList.add('orvane-desktop-shell');

  // Every command goes through whatever window.desktop.invoke holds at the time of the call.
  function call(command, args) {
    try {
      return window.desktop.invoke(command, args);
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function textOr(value, fallback) {
    return value ? String(value) : fallback;
  }
  function both(name, member) {
    desktop[name] = member;
    desktopWindow[name] = member;
  }

  both('forceInventorySync', async function () {
    await post('/agent/inventory/refresh-now', {});
    await pingInventory();
  });

  desktop.invoke = function (command, payload) {
    var api = window.__TAVRIX__;
    var core = api && api.core;
    if (!core || typeof core.invoke !== 'function') {
      return Promise.reject(new Error('Desktop bridge is unavailable'));
    }
    return core.invoke(command, payload || {});
  };

  both('launchRustDeskSupport', function (mode, remoteId) {
    return call('launch_rustdesk_support', { mode: textOr(mode, 'viewer'), remoteId: textOr(remoteId, null) });
  });
  both('showPush', function (payload) {
    return call('show_desktop_push', { payload: payload || {} });
  });
  both('openLink', function (href) {
    return call('open_desktop_link', { href: textOr(href, null) });
  });
  both('openExternalURL', function (url) {
    var text = textOr(url, '').trim();
    if (!/^https?:\/\//i.test(text)) {
      return Promise.reject(new Error('Only HTTP and HTTPS links are supported'));
    }
    return call('open_external_url', { url: text });
  });
  both('openDownloadsFolder', function (fileName) {
    var name = textOr(fileName, null);
    return call('open_downloads_folder', { fileName: name }).catch(function () {
      return call('open_downloads_folder', { file_name: name });
    });
  });
  // The file's bytes themselves (a Blob, an ArrayBuffer or a typed array) go as their Base64 text,
  // made while it is sent: a file too large for one text in the page can be saved too.
  function fileBytes(value) {
    var core = window.__TAVRIX__ && window.__TAVRIX__.core;
    var bytes = value instanceof ArrayBuffer || ArrayBuffer.isView(value) ||
                (typeof Blob === 'function' && value instanceof Blob);
    return bytes && core && typeof core.base64 === 'function' ? core.base64(value) : null;
  }
  both('saveDownloadedFile', function (fileName, dataBase64) {
    return call('save_downloaded_file_to_downloads', {
      fileName: textOr(fileName, null),
      dataBase64: fileBytes(dataBase64) || textOr(dataBase64, '')
    });
  });
  both('revealDownloadedFile', function (filePath) {
    var path = filePath === undefined || filePath === null ? '' : String(filePath).trim();
    if (!path) return Promise.reject(new Error('downloaded file path is empty'));
    return call('plugin:opener|reveal_item_in_dir', { paths: [path] });
  });
  both('setMessengerInfoExpanded', function (expanded) {
    return call('set_messenger_info_expanded', { expanded: !!expanded });
  });

  // Restores window `main` if the messenger's info panel left it widened. The ready event waits
  // for it; everything below is in place before it can settle.
  function announceReady() {
    window.dispatchEvent(new Event('orvane-desktop-bridge-ready'));
  }
  Promise.resolve(desktop.setMessengerInfoExpanded(false)).then(announceReady, announceReady);

  both('openCallWindow', function (path, options) {
    function option(key) {
      return options && options[key] ? String(options[key]) : null;
    }
    return call('open_call_window', {
      path: textOr(path, null),
      mode: option('mode'),
      title: option('title'),
      subtitle: option('subtitle')
    });
  });
  both('closeCallWindow', function () {
    return call('close_call_window', {});
  });

  function errorText(error) {
    if (error && error.message) return String(error.message);
    return error === undefined || error === null ? '' : String(error);
  }
  // The client's own voice commands first; the audio-recorder plug-in when they fail.
  function withFallback(own, plugin, args) {
    return call(own, args).catch(function (ownError) {
      console.warn('[Orvane] desktop audio recorder failed, using plugin fallback:', own, ownError);
      return call('plugin:audio-recorder|' + plugin, args).catch(function (pluginError) {
        var texts = [errorText(ownError), errorText(pluginError)].filter(function (t) { return t; });
        throw new Error(texts.length ? texts.join(' | ') : 'Desktop microphone failed');
      });
    });
  }
  async function pluginOnly(command) {
    try {
      await call('plugin:audio-recorder|' + command, {});
    } catch (e) {}
  }
  var audioRecorder = {
    checkPermission: function () {
      return withFallback('desktop_voice_check_permission', 'check_permission', {});
    },
    requestPermission: function () {
      return withFallback('desktop_voice_check_permission', 'request_permission', {});
    },
    getDevices: function () {
      return withFallback('desktop_voice_devices', 'get_devices', {});
    },
    getStatus: function () {
      return withFallback('desktop_voice_status', 'get_status', {});
    },
    startRecording: function (config) {
      return withFallback('desktop_voice_start_recording', 'start_recording', { config: config || {} });
    },
    stopRecording: function () {
      return withFallback('desktop_voice_stop_recording', 'stop_recording', {});
    },
    pauseRecording: function () {
      return pluginOnly('pause_recording');
    },
    resumeRecording: function () {
      return pluginOnly('resume_recording');
    },
    createOutputPath: function () {
      return call('create_desktop_audio_output_path', {});
    },
    readFile: function (path) {
      return call('read_desktop_audio_file', { path: textOr(path, '') });
    },
    deleteFile: function (path) {
      return call('delete_desktop_audio_file', { path: textOr(path, '') });
    }
  };
  both('audioRecorder', audioRecorder);

  var liveKit = {
    join: function (payload) {
      return call('desktop_livekit_join', { payload: payload || {} });
    },
    leave: function () {
      return call('desktop_livekit_leave', {});
    },
    setMuted: function (muted) {
      return call('desktop_livekit_set_muted', { muted: !!muted });
    },
    devices: function () {
      return call('desktop_livekit_audio_devices', {});
    },
    diagnostics: function () {
      return call('desktop_audio_diagnostics', {});
    }
  };
  both('liveKit', liveKit);

  window.OrvaneDesktopAudioDiagnostics = async function () {
    return call('desktop_audio_diagnostics', {});
  };

  // A form counts when it matches itself or lies inside the searched element.
  function markForms(searchRoot) {
    var base = searchRoot && typeof searchRoot.querySelectorAll === 'function' ? searchRoot : document;
    var forms = Array.prototype.slice.call(base.querySelectorAll(TICKET_FORMS));
    if (base !== document && typeof base.matches === 'function' && base.matches(TICKET_FORMS)) {
      forms.unshift(base);
    }
    forms.forEach(function (form) {
      if (form.dataset.desktopSourcePatched === '1') return;
      form.dataset.desktopSourcePatched = '1';
      var input = form.querySelector('input[name="source"]');
      if (!input) {
        input = document.createElement('input');
        input.type = 'hidden';
        input.name = 'source';
        form.appendChild(input);
      }
      input.value = 'desktop';
    });
  }
  markForms(document);
  if (!window.__tavrixDesktopFormObserverStarted) {
    window.__tavrixDesktopFormObserverStarted = true;
    var observed = document.documentElement || document.body;
    if (observed && typeof MutationObserver === 'function') {
      new MutationObserver(function (records) {
        records.forEach(function (record) {
          record.addedNodes.forEach(function (node) {
            if (node.nodeType === 1) markForms(node);
          });
        });
      }).observe(observed, { childList: true, subtree: true });
    }
  }
})();
