// The opener plugin's link interception (with interception on): a plain primary-button click on
// a link meant for a new window (target _blank, or any link with Ctrl or Shift held) opens the
// link with the system's handler instead, for the schemes the system handles well. Registered
// on the window in the bubbling phase, so the page's own handlers run first and a click they
// have already handled (default prevented) is left alone.
(function () {
  'use strict';
  var t = window.__TAVRIX__;
  if (!t || window.__tavrixOpenerLinksStarted) return;
  window.__tavrixOpenerLinksStarted = true;
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

  function linkOf(event) {
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [event.target];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && typeof node.closest === 'function') {
        var a = node.closest('a[href], area[href]');
        if (a) return a;
      }
    }
    return null;
  }

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var a = linkOf(event);
    if (!a) return;
    var target = typeof a.target === 'string' ? a.target : (a.getAttribute('target') || '');
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(typeof a.href === 'string' ? a.href : a.getAttribute('href'), document.baseURI);
    } catch (e) {
      return;
    }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    // A refusal (a page outside the opener's scope or the access control) leaves the click
    // cancelled: the link never opens inside this window instead.
    t.core.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
