// The updater plugin's page API: __TAVRIX__.updater. Its commands are not allowed to pages; pages
// reach updates through the program's own update commands.
(function () {
  'use strict';
  var t = window.__TAVRIX__;
  if (!t || t.updater) return;
  function call(command, args) { return t.core.invoke('plugin:updater|' + command, args || {}); }
  t.updater = {
    check: function (options) { return call('check', options || {}); },
    download: function (options) { return call('download', options || {}); },
    install: function (options) { return call('install', options || {}); },
    downloadAndInstall: function (options) { return call('download_and_install', options || {}); }
  };
})();
