// The opener plugin's page API: __TAVRIX__.opener.
(function () {
  'use strict';
  var t = window.__TAVRIX__;
  if (!t || t.opener) return;
  function call(command, args) { return t.core.invoke('plugin:opener|' + command, args || {}); }
  t.opener = {
    openUrl: function (url, openWith) { return call('open_url', { url: url, with: openWith }); },
    openPath: function (path, openWith) { return call('open_path', { path: path, with: openWith }); },
    revealItemInDir: function (path) { return call('reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] }); }
  };
})();
