// What a page's calls cost the client, in the real client with the fake company server and a
// second ("foreign") server on another port: a document that may not call is refused by the
// framework's own channel script and sends nothing across, whichever way the server address in
// effect moves, and what such a channel script would send were it bypassed is refused by the
// client itself; an admitted document has a bounded number of calls waiting for answers and of
// event listeners, and its arguments cost about what they carry.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startFakeServer, waitFor, waitForUrl, poll, allPages, testEnv, invoke, sleep, sampleEventLoop } from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain } from './common.mjs';

let srv, foreign, client, browser, page;

const settingsFile = () => path.join(testEnv().configHome, 'com.tavrix.desktop', 'server.json');
const aclText = (command) => `Command ${command} not allowed by ACL`;
const savedAddress = () => JSON.parse(fs.readFileSync(settingsFile(), 'utf8')).baseUrl;

async function onPage(url) {
  await page.goto(url);
  await waitFor(page, () => !!window.__TAVRIX__, undefined, { what: 'the page API' });
}

// The framework's channel script runs in a script world of its own, which the page cannot reach
// but the remote-debugging client can.
async function channelWorld(p) {
  const cdp = await p.context().newCDPSession(p);
  const contexts = new Map();
  cdp.on('Runtime.executionContextCreated', (e) => contexts.set(e.context.id, e.context));
  cdp.on('Runtime.executionContextDestroyed', (e) => contexts.delete(e.executionContextId));
  await cdp.send('Runtime.enable');
  const evaluateIn = async (contextId, expression) => {
    const r = await cdp.send('Runtime.evaluate', { expression, contextId, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`in the channel script's world: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  };
  const world = await poll('the channel script world', async () => {
    for (const c of contexts.values())
      if (c.auxData?.type === 'isolated' && await evaluateIn(c.id, 'window.__tavrixChannelStarted === true')) return c.id;
    return null;
  }, { timeout: 10_000 });
  return { evaluate: (expression) => evaluateIn(world, expression), detach: () => cdp.detach() };
}

// There the web channel's transport is wrapped, so that every message the document sends to the
// native side is counted.
async function countCrossings(p) {
  const world = await channelWorld(p);
  await world.evaluate(`(function () {
    var transport = window.qt.webChannelTransport, send = transport.send;
    window.__crossed = [];
    transport.send = function (message) { window.__crossed.push(String(message).length); return send.call(transport, message); };
  })()`);
  return {
    crossed: () => world.evaluate('window.__crossed'),
    detach: world.detach,
  };
}

// There, too, the test can speak the web channel's own protocol to the client's bridge object, as a
// channel script that is out of date or bypassed would: `call(method, ...args)` invokes a method
// of the bridge and answers its return value; the bridge's signals are recorded as they come
// (`answered` as [document, id, ok, text], `admission` as [document, admitted]), every reply of
// the channel to a method call is counted (the client has taken that many messages so far), and
// every message but the replies to the test's own sends still reaches the channel script as
// before (the channel script knows nothing of those, and would throw at each).
async function speakToBridge(p) {
  const world = await channelWorld(p);
  await world.evaluate(`(function () {
    var transport = window.qt.webChannelTransport, received = transport.onmessage;
    var replies = new Map(), nextId = 1e9;
    var raw = window.__bridge = { answers: [], admissions: [], replies: 0 };
    transport.onmessage = function (message) {
      var data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
      if (data.type === 10) raw.replies++;
      if (data.type === 10 && data.id >= 1e9) {
        var reply = replies.get(data.id);
        replies.delete(data.id);
        if (reply) reply(data.data);
        return;
      }
      if (data.type === 1 && data.object === 'tavrix' && Array.isArray(data.args)) {
        var a = data.args;
        if (a.length === 4 && typeof a[2] === 'boolean') raw.answers.push(a);
        else if (a.length === 2 && typeof a[1] === 'boolean') raw.admissions.push(a);
      }
      return received.apply(this, arguments);
    };
    raw.send = function (method, args) {
      var id = nextId++;
      transport.send(JSON.stringify({ type: 6, object: 'tavrix', method: method, args: args, id: id }));
      return id;
    };
    raw.call = function (method, args) {
      return new Promise(function (resolve, reject) {
        var id = raw.send(method, args);
        var limit = setTimeout(function () {
          replies.delete(id);
          reject(new Error('the bridge did not return from ' + method));
        }, 15000);
        replies.set(id, function (value) { clearTimeout(limit); resolve(value); });
      });
    };
  })()`);
  const json = (v) => JSON.stringify(v);
  const bridge = {
    evaluate: world.evaluate,
    detach: world.detach,
    call: (method, ...args) => world.evaluate(`window.__bridge.call(${json(method)}, ${json(args)})`),
    answersTo: (doc, ids) => world.evaluate(`window.__bridge.answers.filter(function (a) {
      return a[0] === ${json(doc)} && ${json(ids)}.indexOf(a[1]) >= 0; })`),
    // The client answers a call once it has taken every message sent before it: on a loaded
    // machine that takes as long as it takes, so the wait fails only once the client stops
    // taking them.
    answerTo: (doc, id) => poll(`the answer to ${id}`, async () => (await bridge.answersTo(doc, [id]))[0],
      { timeout: 15_000, moving: () => world.evaluate('window.__bridge.replies') }),
    admission: (doc, admitted) => poll(`admission ${admitted} for document ${doc}`, () => world.evaluate(
      `window.__bridge.admissions.some(function (a) { return a[0] === ${json(doc)} && a[1] === ${admitted}; })`), { timeout: 10_000 }),
  };
  return bridge;
}

// The client's event loop, watched from outside: its main thread answers the remote-debugging
// protocol's Browser.getVersion, asked every 20 ms until `stop`, which gives the slowest answer.
async function watchLoop(browser) {
  const sampler = await sampleEventLoop(browser, { interval: 20 });
  return { stop: async () => Math.max(0, ...(await sampler.stop())) };
}
// Far above the answer time of a loop that is free (tens of milliseconds, a second on a busy
// machine), far below the seconds a loop held by one whole parse or one write per listener takes.
const FREE_LOOP_MS = 4000;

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

test('the client itself refuses what a channel script that is bypassed or out of date sends', async () => {
  const witness = await startFakeServer({ name: 'witness' });
  // Every row's call would move the address to the witness server: a call that reached its
  // command would ask the witness whether it is a server.
  const command = 'desktop_set_server_url';
  const args = JSON.stringify({ baseUrl: witness.url });
  const tooMany = `Command ${command} refused: the page already waits for 4096 answers`;
  const rows = [
    ['an invoke of a refused document', foreign.url, async (bridge, doc) => {
      await bridge.call('invoke', doc, 'i', command, 'json', args);
      return aclText(command);
    }],
    ['an upload start of a refused document', foreign.url, async (bridge, doc) => {
      assert.equal(await bridge.call('upload', doc, 'i', command, 'json', args.length), false, 'no piece is wanted');
      assert.equal(await bridge.call('append', doc, 'i', args, true), false, 'a piece sent all the same is not taken');
      return aclText(command);
    }],
    ['the last piece after the address in effect changed away', srv.url, async (bridge, doc) => {
      assert.equal(await bridge.call('upload', doc, 'i', command, 'json', args.length), true);
      assert.equal(await bridge.call('append', doc, 'i', args.slice(0, 4), false), true);
      saveServerAddress(foreign.url);
      await bridge.admission(doc, false);
      assert.equal(await bridge.call('append', doc, 'i', args.slice(4), true), false, 'the last piece is not taken');
      saveServerAddress(srv.url);
      await bridge.admission(doc, true);
      return aclText(command);
    }],
    ['an announced size one byte over the limit', srv.url, async (bridge, doc) => {
      const limit = 1536 * 2 ** 20;
      assert.equal(await bridge.call('upload', doc, 'i', command, 'json', limit + 1), false, 'no piece is wanted');
      assert.equal(await bridge.call('append', doc, 'i', args, true), false, 'a piece sent all the same is not taken');
      return `Command ${command} refused: its arguments are larger than ${limit} bytes`;
    }],
    // The update checks wait for the held update manifest (of a server that is reached over
    // HTTPS, as the updater asks): all 4096 are unanswered when the next call comes, sent right
    // behind them.
    ['one call over 4096 waiting for their answers', srv.httpsUrl, async (bridge, doc) => {
      await srv.route('/desktop/update/latest.json', { status: 204, hold: 'updates' });
      const waiting = Array.from({ length: 4096 }, (_, n) => `w${n}`);
      try {
        await bridge.evaluate(`(function () {
          for (var n = 0; n < 4096; n++) window.__bridge.send('invoke', [${JSON.stringify(doc)}, 'w' + n, 'desktop_check_for_update', 'json', '{}']);
          window.__bridge.send('invoke', [${JSON.stringify(doc)}, 'i', ${JSON.stringify(command)}, 'json', ${JSON.stringify(args)}]);
        })()`);
        await bridge.answerTo(doc, 'i');
        // Then the server goes away: the checks fail at once instead of asking it 4096 times.
        await srv.down();
        await poll('the 4096 update checks answered', async () =>
          (await bridge.answersTo(doc, waiting)).length === waiting.length, { timeout: 60_000, interval: 500 });
      } finally {
        await srv.up();
        await srv.release('updates');
        await srv.unroute('/desktop/update/latest.json');
      }
      return tooMany;
    }],
  ];
  try {
    for (const [name, origin, row] of rows) {
      const admitted = origin !== foreign.url;
      if (admitted && savedAddress() !== origin) saveServerAddress(origin);
      await onPage(`${origin}/login`);
      if (admitted) await poll('the page admitted', async () => (await invoke(page, 'desktop_app_info')).ok, { timeout: 10_000 });
      const bridge = await speakToBridge(page);
      try {
        const hello = await bridge.evaluate("window.__bridge.call('hello', [String(location.href)])");
        assert.equal(hello.admitted, admitted, `${name}: the document's admission`);
        const text = await row(bridge, hello.document);
        await bridge.answerTo(hello.document, 'i');
        assert.deepEqual(await bridge.answersTo(hello.document, ['i']), [[hello.document, 'i', false, text]], name);
        assert.equal(savedAddress(), admitted ? origin : srv.url, `${name}: the address in effect stays`);
      } finally {
        await bridge.detach();
      }
    }
    // Every row's call was answered: had any reached its command, the witness was asked by now.
    assert.deepEqual(await witness.requests(), [], 'no call reached its command');
  } finally {
    saveServerAddress(srv.url);
    await witness.stop();
  }
  await onPage(`${srv.url}/login`);
  await poll('the server page admitted again', async () => (await invoke(page, 'desktop_app_info')).ok, { timeout: 10_000 });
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

// A page that retries each refusal of its own page API at once: a timer set before the first try
// can only run once a try gives the page's event loop back. The tries stop when it has run, or
// after 100000 of them, which a page that never yields reaches within a few seconds.
test('a refusal of the page API itself comes in a task of its own: a page that retries it at once yields between tries', async () => {
  const rows = [
    // Opened again once its content was replaced and the page API listened again: this opening
    // replaces nothing, so nothing learns that the listeners are gone.
    ['a document opened again with nothing in it to replace',
      'document.open(); await new Promise((resolve) => setTimeout(resolve, 0)); document.open(); return {};',
      'Command desktop_app_info refused: the page API of this document lost its connection to the client when the document was opened again'],
    ['arguments that cannot be written as JSON', 'return { n: 1n };', 'Do not know how to serialize a BigInt'],
  ];
  for (const [name, setup, text] of rows) {
    await onPage(`${srv.url}/login`);
    const r = await page.evaluate(async (setup) => {
      const args = await new Function(`return (async () => { ${setup} })();`)();
      const invoke = window.__TAVRIX__.core.invoke;
      return new Promise((resolve) => {
        let ticked = false;
        setTimeout(() => { ticked = true; }, 0);
        const out = { tries: 0, duringCall: 0, outcomes: [] };
        const note = (outcome) => { if (!out.outcomes.includes(outcome)) out.outcomes.push(outcome); };
        const again = () => {
          if (ticked || out.tries >= 100000) {
            resolve({ ...out, ticked });
            return;
          }
          out.tries++;
          let inCall = true;
          invoke('desktop_app_info', args).then(() => { note('answered'); again(); }, (e) => {
            if (inCall) out.duringCall++;
            note(String(e));
            again();
          });
          inCall = false;
        };
        again();
      });
    }, setup);
    assert.deepEqual(r.outcomes, [text], `${name}: ${JSON.stringify(r)}`);
    assert.equal(r.duringCall, 0, `${name}: refused during the call`);
    assert.equal(r.ticked, true, `${name}: the page never gave its event loop back in ${r.tries} tries`);
  }
});

// Only one long text of a call may be large; what the arguments would make a tree of is judged
// as the pieces arrive, so 64 MiB of numbers is refused before any of it is parsed.
test('arguments that would make a tree of over 64 MiB are refused as they arrive; the event loop stays free', async () => {
  await onPage(`${srv.url}/login`);
  const version = await invoke(page, 'plugin:app|version');
  assert.equal(version.ok, true);
  const loop = await watchLoop(browser);
  let outcome, worst;
  try {
    // {"a":[0,0,…]}: 64 MiB and 7 bytes of JSON.
    outcome = await page.evaluate(() => window.__TAVRIX__.core.invoke('plugin:app|version', { a: new Array(2 ** 25).fill(0) })
      .then((v) => `answered ${v}`, String));
  } finally {
    worst = await loop.stop();
  }
  assert.equal(outcome, 'Command plugin:app|version refused: apart from one long text, its arguments are larger than 67108864 bytes');
  assert.ok(worst < FREE_LOOP_MS, `the event loop answered within ${worst.toFixed(0)} ms at worst`);
  assert.deepEqual(await invoke(page, 'plugin:app|version', { a: new Array(1000).fill(0) }), version);
});

// An event's text is made and sent once for a document, whatever the number of its listeners:
// the page API hands it to each of them.
test('one event of 1 MiB reaches each of 4096 listeners; the event loop stays free', async () => {
  await onPage(`${srv.url}/login`);
  await page.evaluate(async () => {
    const ev = window.__TAVRIX__.event;
    window.heard = [];
    for (let batch = 0; batch < 4; batch++) {
      const round = [];
      for (let i = 0; i < 1024; i++) {
        const n = batch * 1024 + i;
        round.push(ev.listen('fanout-test', (e) => window.heard.push({ n, event: e.event, id: e.id, payload: e.payload })));
      }
      await Promise.all(round);
    }
  });
  const loop = await watchLoop(browser);
  let worst;
  try {
    await page.evaluate(() => {
      window.emitted = null;
      window.__TAVRIX__.event.emit('fanout-test', { text: 'e'.repeat(2 ** 20 - 1) + '!' })
        .then(() => 'emitted', String).then((outcome) => { window.emitted = outcome; });
    });
    await waitFor(page, () => window.emitted !== null && window.heard.length >= 4096, undefined,
      { what: 'the answer to the emit and the event at every listener', timeout: 60_000 });
  } finally {
    worst = await loop.stop();
  }
  assert.equal(await page.evaluate(() => window.emitted), 'emitted');
  const heard = await page.evaluate(() => ({
    count: window.heard.length,
    listeners: new Set(window.heard.map((h) => h.n)).size,
    ids: new Set(window.heard.map((h) => h.id)).size,
    // Every listener got the event's name and the whole payload.
    shapes: [...new Set(window.heard.map((h) => JSON.stringify([h.event, typeof h.id, h.payload.text.length, h.payload.text.at(-1)])))],
  }));
  assert.deepEqual(heard, { count: 4096, listeners: 4096, ids: 4096, shapes: [JSON.stringify(['fanout-test', 'number', 2 ** 20, '!'])] });
  assert.ok(worst < FREE_LOOP_MS, `the event loop answered within ${worst.toFixed(0)} ms at worst`);
});

// What a page announces for an upload costs the client nothing until it arrives, and a page that
// stops sending its pieces holds neither what it sent nor its later calls.
const addressSpace = (pid) => Number(/^VmSize:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

test('an announced upload sets nothing aside; one whose pieces stop is refused after 30 s, and the next call is answered', async () => {
  await onPage(`${srv.url}/login`);
  await poll('the page admitted', async () => (await invoke(page, 'desktop_app_info')).ok, { timeout: 10_000 });
  const bridge = await speakToBridge(page);
  try {
    const hello = await bridge.evaluate("window.__bridge.call('hello', [String(location.href)])");
    assert.equal(hello.admitted, true);
    const doc = hello.document;
    const command = 'plugin:app|version';
    const before = addressSpace(client.pid);
    const started = Date.now();
    assert.equal(await bridge.call('upload', doc, 'stalled', command, 'bytes', 1536 * 2 ** 20), true);
    assert.equal(await bridge.call('append', doc, 'stalled', 'QUJD', false), true);
    const grown = addressSpace(client.pid) - before;
    // Far below the 1.5 GiB that setting the announced size aside takes, far above what a thread
    // of the client mapping its first memory meanwhile can add.
    assert.ok(grown < 512 * 2 ** 20, `a bare announcement of 1.5 GiB took ${(grown / 2 ** 20).toFixed(0)} MiB of address space`);
    // Another upload waits its turn meanwhile.
    assert.equal(await bridge.call('upload', doc, 'behind', command, 'json', 2), false);
    await bridge.answerTo(doc, 'behind');

    const stalled = await poll('the refusal of the stalled upload', async () => (await bridge.answersTo(doc, ['stalled']))[0],
      { timeout: 60_000, interval: 250 });
    const waited = Date.now() - started;
    assert.deepEqual(stalled, [doc, 'stalled', false, `Command ${command} refused: the page stopped sending its arguments`]);
    assert.ok(waited >= 29_500, `refused after ${waited} ms, before the 30 s without a piece were up`);
    assert.equal(await bridge.call('append', doc, 'stalled', 'QUJD', true), false, 'a piece that comes late is not taken');

    assert.equal(await bridge.call('upload', doc, 'next', command, 'json', 2), true, 'the next upload is taken');
    assert.equal(await bridge.call('append', doc, 'next', '{}', true), true);
    const next = await bridge.answerTo(doc, 'next');
    assert.equal(next[2], true, `the next call is answered: ${next[3]}`);
  } finally {
    await bridge.detach();
  }
  // The test's own hello took the page's place: a new document gets the page API back.
  await onPage(`${srv.url}/login`);
  await poll('the server page admitted again', async () => (await invoke(page, 'desktop_app_info')).ok, { timeout: 10_000 });
});

// A pull the page API never hears (here a listener of the page's own takes it) leaves its upload
// without pieces: the client refuses it after 30 s, and the document's later calls whose arguments
// cross in pieces are answered without a reload: a call of 3 MiB of text and a 20 MiB file saved
// from its bytes.
test('after an upload whose pull was lost is refused, the document\'s next uploads are answered', async () => {
  await onPage(`${srv.url}/login`);
  await poll('the page admitted', async () => (await invoke(page, 'desktop_app_info')).ok, { timeout: 10_000 });
  const fileName = 'after a lost pull.bin';
  const saved = path.join(testEnv().downloads, fileName);
  fs.rmSync(saved, { force: true });
  try {
    const lost = await page.evaluate(async () => {
      let taken = 0;
      // Opened again, the document has no listeners: the page's own comes before the page API's,
      // which listens again once the content is replaced.
      document.open();
      window.addEventListener('tavrix-pull', (e) => { if (taken++ === 0) e.stopImmediatePropagation(); }, true);
      document.write('<p>opened again</p>');
      document.close();
      await new Promise((resolve) => setTimeout(resolve, 0));
      const core = window.__TAVRIX__.core;
      const answer = await core.invoke('desktop_app_info', { bytes: core.base64(new Uint8Array(1024)) })
        .then(() => 'answered', (e) => String(e));
      return { answer, taken };
    });
    assert.deepEqual(lost, { answer: 'Command desktop_app_info refused: the page stopped sending its arguments', taken: 1 });

    const after = await page.evaluate(async (name) => {
      // Far beyond the time either call takes, short of the suite's own limit.
      const limited = (what, promise) => Promise.race([promise,
        new Promise((resolve) => setTimeout(() => resolve(`${what}: no answer in 60 s`), 60_000))]);
      const text = await limited('the call', window.__TAVRIX__.core.invoke('desktop_app_info', { padding: 'x'.repeat(3 * 2 ** 20) })
        .then((info) => typeof info, (e) => String(e)));
      const bytes = new Uint8Array(20 * 2 ** 20);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (i >> 16)) & 255;
      const file = await limited('the save', window.desktop.saveDownloadedFile(name, bytes)
        .then((r) => r.name, (e) => String(e)));
      return { text, file };
    }, fileName);
    assert.deepEqual(after, { text: 'object', file: fileName });
    const bytes = fs.readFileSync(saved);
    assert.equal(bytes.length, 20 * 2 ** 20);
    const wrong = bytes.findIndex((b, i) => b !== ((i * 31 + (i >> 16)) & 255));
    assert.equal(wrong, -1, `the saved file differs at byte ${wrong}`);
  } finally {
    fs.rmSync(saved, { force: true });
  }
});
