// Microphone warm-up: two seconds after each evaluation, opens the microphone through the web
// view and closes it at once, so that the first real capture of the page starts quickly.
(function () {
  'use strict';
  setTimeout(function () {
    var protocol = window.location.protocol;
    if (protocol !== 'http:' && protocol !== 'https:' && protocol !== 'orvane:') return;
    var media = navigator.mediaDevices;
    if (!media || typeof media.getUserMedia !== 'function') return;
    media.getUserMedia({ audio: true, video: false }).then(function (stream) {
      stream.getTracks().forEach(function (track) { track.stop(); });
      console.log('[Orvane] mic pre-warm OK');
    }, function (error) {
      console.warn('[Orvane] mic pre-warm failed:', error && error.name, error && error.message);
    });
  }, 2000);
})();
