// Test pages served by the fake servers for the hooks suite, built for the ports of one run.

// A page of links and buttons for the navigation cases.
export function linksPage({ foreign, refused }) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>links</title></head><body>
<p><a id="same" href="/t/agent">to the agent page</a></p>
<p><a id="login" href="/login">to the login page</a></p>
<p><a id="foreign" href="${foreign}/t/foreign">to another site</a></p>
<p><a id="refused" href="${refused}/nothing-listens">nothing listens here</a></p>
<p><a id="blank" href="${foreign}/t/new-window" target="_blank">new window</a></p>
<p><a id="plain" href="${foreign}/t/plain">plain link</a></p>
<p><a id="handled" href="${foreign}/t/handled" target="_blank">handled by the page</a></p>
<p><a id="ftp" href="ftp://127.0.0.1/file" target="_blank">ftp link</a></p>
<script>
  document.getElementById('handled').addEventListener('click', function (e) { e.preventDefault(); window.handledClicks = (window.handledClicks || 0) + 1; });
</script>
</body></html>`;
}

// A server page whose own script runs before the agent: it already has a `window.desktop`, its own
// presence session id and a cookie, and records what the bridge-ready event finds.
export function agentPage() {
  return `<!doctype html><html><head><meta charset="utf-8"><title>agent</title>
<script>
  window.ownDesktop = { ownMember: 'kept' };
  window.desktop = window.ownDesktop;
  window.__tavrixPresenceSessionId = 'page-session-7';
  document.cookie = 'agentcookie=1; path=/';
  window.readyEvents = [];
  window.addEventListener('orvane-desktop-bridge-ready', function (e) {
    var d = window.desktop, w = window.desktopWindow;
    window.readyEvents.push({
      type: e.constructor.name,
      desktop: Object.keys(d).sort(),
      desktopWindow: Object.keys(w).sort(),
      audioRecorder: Object.keys(d.audioRecorder).sort(),
      liveKit: Object.keys(d.liveKit).sort(),
      sharedObjects: d.audioRecorder === w.audioRecorder && d.liveKit === w.liveKit,
      diagnostics: typeof window.OrvaneDesktopAudioDiagnostics,
      firstFormTagged: document.getElementById('ticketCreateForm').dataset.desktopSourcePatched || null,
      observer: window.__tavrixDesktopFormObserverStarted === true
    });
  });
</script></head><body>
<form id="ticketCreateForm" action="/tickets"><input name="source" value="web"></form>
<form id="byAction" action="/tickets/new"><input name="title"></form>
<form id="other" action="/other"></form>
<p><a id="leave" href="/login">leave</a></p>
</body></html>`;
}
