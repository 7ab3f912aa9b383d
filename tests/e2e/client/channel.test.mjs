// What a page's calls cost the client, in the real client with the fake company server and a
// second ("foreign") server on another port: a document that may not call is refused by the
// framework's own channel script and sends nothing across, whichever way the server address in
// effect moves; an admitted document has a bounded number of calls waiting for answers and of
// event listeners.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startFakeServer, waitFor, waitForUrl, poll, allPages, testEnv, invoke, sleep } from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain } from './common.mjs';

let srv, foreign, client, browser, page;

const settingsFile = () => path.join(testEnv().configHome, 'com.tavrix.desktop', 'server.json');
const aclText = (command) => `Command ${command} not allowed by ACL`;

async function onPage(url) {
  await page.goto(url);
  await waitFor(page, () => !!window.__TAVRIX__, undefined, { what: 'the page API' });
}

// The framework's channel script runs in a script world of its own, which the page cannot reach
// but the remote-debugging client can: there the web channel's transport is wrapped, so that
// every message the document sends to the native side is counted.
async function countCrossings(p) {
  const cdp = await p.context().newCDPSession(p);
  const contexts = new Map();
  cdp.on('Runtime.executionContextCreated', (e) => contexts.set(e.context.id, e.context));
  cdp.on('Runtime.executionContextDestroyed', (e) => contexts.delete(e.executionContextId));
  await cdp.send('Runtime.enable');
  const evaluate = (contextId, expression) =>
    cdp.send('Runtime.evaluate', { expression, contextId, returnByValue: true }).then((r) => r.result.value);
  const world = await poll('the channel script world', async () => {
    for (const c of contexts.values())
      if (c.auxData?.type === 'isolated' && await evaluate(c.id, 'window.__tavrixChannelStarted === true')) return c.id;
    return null;
  }, { timeout: 10_000 });
  await evaluate(world, `(function () {
    var transport = window.qt.webChannelTransport, send = transport.send;
    window.__crossed = [];
    transport.send = function (message) { window.__crossed.push(String(message).length); return send.call(transport, message); };
  })()`);
  return {
    crossed: () => evaluate(world, 'window.__crossed'),
    detach: () => cdp.detach(),
  };
}

before(async () => {
  foreign = await startFakeServer({ name: 'foreign' });
  srv = await startFakeServer();
  saveServerAddress(srv.url);
  ({ client, browser, page } = await startMain());
  await waitForUrl(page, `${srv.url}/login`);
});

after(async () => {
  await client?.stop();
  await srv?.stop();
  await foreign?.stop();
});

test('a document that may not call is refused by its channel script: nothing crosses to the client', async () => {
  await onPage(`${foreign.url}/login`);
  const probe = await countCrossings(page);
  try {
    const rows = [
      ['desktop_app_info', {}],
      ['desktop_set_server_url', { baseUrl: foreign.url }],
      ['plugin:event|listen', { event: 'x', handler: 1 }],
      ['plugin:updater|check', {}],
      ['a name no command bears', { big: 'a'.repeat(16 * 1024 * 1024) }],
    ];
    for (const [command, args] of rows) {
      assert.deepEqual(await page.evaluate(([c, a]) => window.__TAVRIX__.core.invoke(c, a).then(
        () => 'answered', (e) => String(e)), [command, args]), aclText(command), command);
    }
    assert.equal(await page.evaluate(() => window.__TAVRIX__.event.listen('x', () => {}).then(() => 'listening', String)),
      aclText('plugin:event|listen'));
    assert.deepEqual(await probe.crossed(), [], 'no message of the refused document reached the transport');
  } finally {
    await probe.detach();
  }
  // The same count on an admitted document: its calls do cross.
  await onPage(`${srv.url}/login`);
  const admitted = await countCrossings(page);
  try {
    assert.equal((await invoke(page, 'desktop_app_info')).ok, true);
    assert.equal((await admitted.crossed()).length, 1);
  } finally {
    await admitted.detach();
  }
  assert.deepEqual(JSON.parse(fs.readFileSync(settingsFile(), 'utf8')).baseUrl, srv.url);
});

// A wait that may never end in a faulty client: it fails after `ms` instead.
function within(ms, what, promise) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

test('a document that retries each refused call at once can still be left', async () => {
  await onPage(`${foreign.url}/login`);
  // Each try starts from the refusal of the one before; started from a timer, so that the
  // evaluation itself returns.
  await page.evaluate(() => setTimeout(() => {
    const big = { big: 'a'.repeat(64 * 2 ** 20) };
    window.tries = 0;
    const again = () => {
      window.tries++;
      return window.__TAVRIX__.core.invoke('desktop_app_info', big).then(again, again);
    };
    again();
  }, 0));
  await sleep(20_000);
  const tries = await within(10_000, 'the retrying page answering the remote-debugging client',
    page.evaluate(() => window.tries));
  assert.ok(tries > 1, `the page kept retrying: ${tries} tries`);
  await within(15_000, 'the server page loaded', page.goto(`${srv.url}/login`, { timeout: 15_000 }));
  await waitFor(page, () => !!window.__TAVRIX__, undefined, { what: 'the page API' });
  assert.equal((await invoke(page, 'desktop_app_info')).ok, true);
});

test('whether a document may call follows the server address in effect, without a reload', async () => {
  await onPage(`${srv.url}/login`);
  assert.deepEqual(await invoke(page, 'open_call_window', { path: '/calls/1', mode: 'audio', title: null, subtitle: null }), { ok: true, value: null });
  const call = await poll('the call window page', () => allPages(browser).find((p) => !p.isClosed() && p.url().startsWith('data:text/html')), { timeout: 15_000 });
  await waitFor(call, () => !!window.__TAVRIX__, undefined, { what: 'the page API in the call window' });
  try {
    await onPage(`${foreign.url}/login`);
    assert.deepEqual(await invoke(page, 'desktop_app_info'), { ok: false, error: aclText('desktop_app_info') });
    // The call window's page is one of the client's own: it may move the address.
    assert.equal((await invoke(call, 'desktop_set_server_url', { baseUrl: foreign.url })).ok, true);
    const info = await invoke(page, 'desktop_app_info');
    assert.equal(info.ok, true, `the foreign page is the server's now: ${info.error}`);
    assert.equal((await invoke(page, 'desktop_server_config')).value.baseUrl, foreign.url);
    // And back: the page that was admitted a moment ago is refused at its next call.
    assert.equal((await invoke(call, 'desktop_set_server_url', { baseUrl: srv.url })).ok, true);
    assert.deepEqual(await invoke(page, 'desktop_app_info'), { ok: false, error: aclText('desktop_app_info') });
  } finally {
    saveServerAddress(srv.url);
    await invoke(page, 'close_call_window', {}).catch(() => {});
    await onPage(`${srv.url}/login`);
    await invoke(page, 'close_call_window', {});
  }
});

test('an address written into server.json by hand reaches the document on view, both ways', async () => {
  await onPage(`${foreign.url}/login`);
  try {
    assert.deepEqual(await invoke(page, 'desktop_app_info'), { ok: false, error: aclText('desktop_app_info') });
    saveServerAddress(foreign.url);
    await poll('the foreign page admitted', async () => (await invoke(page, 'desktop_app_info')).ok, { timeout: 10_000 });
    saveServerAddress(srv.url);
    await poll('the foreign page refused again', async () =>
      (await invoke(page, 'desktop_app_info')).error === aclText('desktop_app_info'), { timeout: 10_000 });
  } finally {
    saveServerAddress(srv.url);
  }
});

test('an admitted document has at most 4096 calls waiting for their answers', async () => {
  await onPage(`${srv.url}/login`);
  // All sent in one task: no answer can come back before the last is sent.
  const outcomes = await page.evaluate(() => {
    const calls = [];
    for (let i = 0; i < 4096 + 3; i++) calls.push(window.__TAVRIX__.core.invoke('desktop_app_info', {}));
    return Promise.allSettled(calls).then((all) => all.map((r) => (r.status === 'fulfilled' ? 'ok' : String(r.reason))));
  });
  const refused = 'Command desktop_app_info refused: the page already waits for 4096 answers';
  assert.deepEqual(outcomes.slice(0, 4096).filter((o) => o !== 'ok'), [], 'the first 4096 are answered');
  assert.deepEqual(outcomes.slice(4096), [refused, refused, refused]);
  // Their answers free the places again.
  assert.equal((await invoke(page, 'desktop_app_info')).ok, true);
});

test('an admitted document has at most 4096 event listeners; a new document starts with none', async () => {
  await onPage(`${srv.url}/login`);
  const text = 'Command plugin:event|listen refused: the page already has 4096 event listeners';
  const r = await page.evaluate(async () => {
    const ev = window.__TAVRIX__.event;
    window.heard = 0;
    const unlisten = [];
    for (let batch = 0; batch < 4; batch++) {
      const round = [];
      for (let i = 0; i < 1024; i++) round.push(ev.listen('channel-test', () => { window.heard++; }));
      unlisten.push(...await Promise.all(round));
    }
    const over = await ev.listen('channel-test', () => {}).then(() => 'listening', String);
    await unlisten.pop()();
    const again = await ev.listen('channel-test', () => { window.heard++; }).then(() => 'listening', String);
    await ev.emit('channel-test', {});
    return { listening: unlisten.length, over, again };
  });
  assert.deepEqual(r, { listening: 4095, over: text, again: 'listening' });
  await waitFor(page, () => window.heard === 4096, undefined, { what: 'the event at every listener' });
  await onPage(`${srv.url}/login`);
  assert.equal(await page.evaluate(() => window.__TAVRIX__.event.listen('channel-test', () => {}).then(() => 'listening', String)), 'listening');
});

test('a document that is opened again keeps its page API: calls before, during and after are answered, events heard', async () => {
  const rows = [
    ['document.open, write and close', "document.open(); document.write('<p id=\"again\">again</p>'); document.close();"],
    ['a document.write after load', "document.write('<p id=\"again\">again</p>');"],
    ['document.open alone', 'document.open();'],
  ];
  // The address check of desktop_server_reachable takes a while: that call waits through the reopening.
  await srv.health({ status: 200, delayMs: 1000 });
  try {
    for (const [name, reopen] of rows) {
      await onPage(`${srv.url}/login`);
      const r = await page.evaluate(async (script) => {
        const t = window.__TAVRIX__;
        // Each call either settles within 10 s or is reported as waiting.
        const settle = (p) => Promise.race([p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })),
          new Promise((resolve) => setTimeout(() => resolve('still waiting'), 10_000))]);
        window.heard = [];
        await t.event.listen('reopen-test', (e) => window.heard.push(e.payload));
        const waiting = settle(t.core.invoke('desktop_server_reachable', {}));
        new Function(script)();
        // In the same script as the opening, before anything else ran.
        const sameTask = settle(t.core.invoke('desktop_app_info', {}));
        const out = { waiting: await waiting, sameTask: await sameTask };
        out.after = await settle(t.core.invoke('desktop_app_info', {}));
        out.emitted = await settle(t.event.emit('reopen-test', { n: 1 }));
        return out;
      }, reopen);
      assert.equal(r.waiting.ok, true, `${name}: the call made before: ${JSON.stringify(r.waiting)}`);
      assert.equal(r.sameTask.ok, true, `${name}: the call right after the opening: ${JSON.stringify(r.sameTask)}`);
      assert.equal(r.after.ok, true, `${name}: a later call: ${JSON.stringify(r.after)}`);
      assert.equal(r.emitted.ok, true, `${name}: emit: ${JSON.stringify(r.emitted)}`);
      await waitFor(page, () => window.heard.length === 1, undefined, { what: `${name}: the event at the listener` });
      assert.deepEqual(await page.evaluate(() => window.heard), [{ n: 1 }], name);
    }
  } finally {
    await srv.health('ok');
  }
});
