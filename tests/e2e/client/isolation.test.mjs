// Sites in processes of their own, on the real client: a server page holding six frames of six
// other sites (loopback addresses 127.0.0.2 to .7), each of which runs a script that never yields,
// still takes the user's keys (real X input) and answers its desktop_app_info calls; its frames
// run in processes other than its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startFakeServer, waitForUrl, findWindows, activate, clickInWindow, type, invoke, descendants, poll,
} from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain } from './common.mjs';

const FRAMES = 6;
const TYPED = 'keys';

let srv, client, page;
const foreign = [];

const html = (title, body) => `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${body}</body></html>`;
// Says that it runs, then never yields again.
const SPINNING = html('spinning', `<script>
  fetch('/t/spinning').finally(() => { for (;;) Math.random(); });
</script>`);

// A page whose process is held never answers: the wait for its answer ends.
function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no answer to ${what} in ${ms} ms`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

before(async () => {
  srv = await startFakeServer({ https: false });
  for (let i = 0; i < FRAMES; i++) {
    const site = await startFakeServer({ name: `site-${i}`, https: false, host: `127.0.0.${i + 2}` });
    foreign.push(site);
    await site.route('/t/spin', { status: 200, content_type: 'text/html; charset=utf-8', body: SPINNING });
  }
  const frames = foreign.map((site) => `<iframe src="${site.url}/t/spin" width="120" height="60"></iframe>`).join('');
  // The field sits where the test clicks without asking the page; each key is told to the server
  // (a page whose process is held would tell nothing).
  await srv.route('/t/framing', { status: 200, content_type: 'text/html; charset=utf-8', body: html('framing', `
<input id="typed" autocomplete="off" style="position:fixed;left:0;top:0;width:300px;height:60px;font-size:30px">
<div style="margin-top:80px">${frames}</div>
<script>
  document.getElementById('typed').addEventListener('keydown', (e) => { fetch('/t/key?k=' + encodeURIComponent(e.key)); });
</script>`) });
  saveServerAddress(srv.url);
  ({ client, page } = await startMain());
  await waitForUrl(page, `${srv.url}/login`, { timeout: 20_000 });
});

after(async () => {
  await client?.stop();
  await srv?.stop();
  for (const site of foreign) await site.stop();
});

test('six spinning frames of other sites leave the server page its keys and its calls', async () => {
  const renderersBefore = descendants(client.pid).filter((p) => p.type === 'renderer').map((p) => p.pid);
  await page.goto(`${srv.url}/t/framing`, { waitUntil: 'commit' });
  // A frame has begun its endless loop (sharing the page's process, it would hold the others too).
  await poll('a spinning frame', async () => {
    for (const site of foreign) if ((await site.requests({ path: '/t/spinning' })).some((r) => r.answered !== undefined)) return true;
    return false;
  }, { timeout: 30_000 });

  const [win] = await findWindows({ pid: client.pid, name: '^Orvane$' });
  await activate(win);
  await clickInWindow(win, 150, 30);
  await type(TYPED);
  const keys = await poll('the typed keys told by the server page', async () => {
    const told = await srv.requests({ path: '/t/key' });
    return told.length >= TYPED.length ? told : null;
  }, { timeout: 40_000 });
  // Each key is its own request: they may come in any order.
  assert.deepEqual(keys.map((r) => new URLSearchParams(r.query).get('k')).sort(), [...TYPED].sort());
  for (let i = 0; i < 10; i++) {
    const info = await within(20_000, invoke(page, 'desktop_app_info'), 'desktop_app_info');
    assert.equal(info.ok, true, JSON.stringify(info));
  }

  // Every frame spins, each site in a process of its own.
  for (const site of foreign) await site.waitForAnswers('/t/spinning', { timeout: 30_000 });
  const renderers = descendants(client.pid).filter((p) => p.type === 'renderer' && !renderersBefore.includes(p.pid));
  assert.ok(renderers.length >= FRAMES, `a process per site: ${renderers.length} new renderers`);
  assert.equal(await within(20_000, page.evaluate(() => document.querySelectorAll('iframe').length), 'the frames'), FRAMES);
});
