// The channel script (src/framework/page_api/channel.js) itself, with a small limit and a small
// piece, so that its measuring, cutting and pacing can be watched one message at a time: the web
// channel is a recording stand-in that answers as the native side does, when the test lets it.
// Where the page's side matters, the page API (core.js) runs beside it, as in a page.
// The real client's side of the same transfers is tested by e2e.shell_commands.shell (large
// downloads) and e2e.client.trust (refusals).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

// A page API script as the client runs it: within a function of its own, after tasks.js.
const pageApi = (name) => fs.readFileSync(new URL(`../../../src/framework/page_api/${name}`, import.meta.url), 'utf8');
const script = (name) => `(function () {\n${pageApi('tasks.js')}\n${pageApi(name)}\n})();`;

// A page with the channel script; `native.take(id, piece)` says whether the native side takes a
// piece. Answers to upload and append wait in `held` until the test releases them. With `core`
// the page API is there too (`invoke` is its own); without `channel` nothing listens for calls, as
// in a document opened again whose content has not changed since.
function channelPage({ maxBody = 1000, pieceUnits = 8, take = () => true, admitted = true, core = false, channel = true } = {}) {
  const window = new EventTarget();
  window.qt = { webChannelTransport: {} };
  const sent = [];
  const held = [];
  const answered = [];
  const bridge = {
    answered: { connect(handler) { answered.push(handler); } },
    delivered: { connect() {} },
    admission: { connect() {} },
    hello(url, done) { done({ document: 'd1', admitted }); },
    invoke(doc, id, command, kind, data) { sent.push(['invoke', id, command, kind, data]); },
    upload(doc, id, command, kind, size, done) {
      sent.push(['upload', id, command, kind, size]);
      held.push(() => done(true));
    },
    append(doc, id, piece, last, done) {
      sent.push(['append', id, piece, last]);
      held.push(() => done(take(id, piece)));
    },
    cancel(doc, id) { sent.push(['cancel', id]); },
  };
  // A message port as the browser's: a message is a task of its own (setImmediate), and the port
  // keeps nothing alive.
  function MessageChannel() {
    const port1 = {};
    this.port1 = port1;
    this.port2 = { postMessage(data) { setImmediate(() => port1.onmessage({ data })); } };
  }
  const context = vm.createContext({
    window, CustomEvent, setTimeout, MessageChannel, queueMicrotask, TextEncoder, btoa,
    location: { href: 'https://server.test/page' },
    document: {},
    MutationObserver: class { observe() {} },
    QWebChannel: function (transport, ready) { ready({ objects: { tavrix: bridge } }); },
    TAVRIX_MAX_BODY: maxBody, TAVRIX_PIECE_UNITS: pieceUnits, TAVRIX_MAX_CALLS_IN_FLIGHT: 4096,
    TAVRIX_REFUSALS: { notAllowed: ['Command ', ' not allowed by ACL'], tooManyCalls: ['Command ', ' refused'] },
  });
  if (core) vm.runInContext(script('core.js'), context);
  if (channel) vm.runInContext(script('channel.js'), context);
  return {
    sent,
    get api() { return window.__TAVRIX__; },
    call(id, command, kind, data) {
      window.dispatchEvent(new CustomEvent('tavrix-call', { detail: JSON.stringify([id, command, kind]) + '\n' + data }));
    },
    streamed(id, command, size) {
      window.dispatchEvent(new CustomEvent('tavrix-call', { detail: JSON.stringify([id, command, 'json', size]) + '\n' }));
    },
    part(id, state, text) {
      window.dispatchEvent(new CustomEvent('tavrix-part', { detail: JSON.stringify([id, state]) + '\n' + text }));
    },
    onAnswer(handler) { window.addEventListener('tavrix-answer', (e) => handler(JSON.parse(e.detail))); },
    onPull(handler) { window.addEventListener('tavrix-pull', (e) => handler(JSON.parse(e.detail)[0])); },
    // Lets the native side answer every message so far, one after the other.
    release() {
      let n = 0;
      while (held.length) { held.shift()(); n++; }
      return n;
    },
    releaseOne() { held.shift()(); },
    // The native side answers a call (as it does when it refuses an upload that stalled).
    answer(id, ok, text) { for (const h of answered) h('d1', id, ok, text); },
    get held() { return held.length; },
  };
}

test('a body is measured in UTF-8 bytes, the unit of the native limit', () => {
  const rows = [
    ['1000 ASCII', 'a'.repeat(1000), 'json'],
    ['1001 ASCII', 'a'.repeat(1001), 'oversized'],
    ['500 two-byte characters', 'é'.repeat(500), 'json'],
    ['501 two-byte characters', 'é'.repeat(501), 'oversized'],
    ['334 characters of three bytes: 334 units, 1002 bytes', '\u0800'.repeat(334), 'oversized'],
    ['333 of three bytes and one ASCII', '\u0800'.repeat(333) + 'a', 'json'],
    ['250 of four bytes (two units each)', '😀'.repeat(250), 'json'],
    ['250 of four bytes and one ASCII', '😀'.repeat(250) + 'a', 'oversized'],
    ['a lone surrogate counts as the replacement character', '\ud800'.repeat(333) + 'a', 'json'],
    ['the non-ASCII part late in the text', 'a'.repeat(998) + 'é' + 'é', 'oversized'],
  ];
  for (const [name, text, kind] of rows) {
    const page = channelPage({ pieceUnits: 100000 });
    page.call('1', 'save_downloaded_file_to_downloads', 'json', text);
    const expected = kind === 'oversized'
      ? ['invoke', '1', 'save_downloaded_file_to_downloads', 'oversized', '']
      : ['invoke', '1', 'save_downloaded_file_to_downloads', 'json', text];
    assert.deepEqual(page.sent, [expected], name);
  }
});

test('a long body crosses in pieces, each sent once the one before was taken', () => {
  const page = channelPage();
  // A character of two units stands across the first piece boundary.
  const text = 'abcdefg😀hijklmnopqrst';
  page.call('7', 'cmd', 'json', text);
  assert.deepEqual(page.sent, [['upload', '7', 'cmd', 'json', 24]]);
  page.call('8', 'other', 'json', 'small');
  assert.deepEqual(page.sent.at(-1), ['invoke', '8', 'other', 'json', 'small'], 'a small call does not wait');
  const pieces = [];
  while (page.held) {
    const before = page.sent.length;
    page.releaseOne();
    assert.ok(page.sent.length <= before + 1, 'one message per answer');
    const last = page.sent.at(-1);
    if (page.sent.length > before) {
      assert.equal(last[0], 'append');
      pieces.push(last);
    }
  }
  assert.deepEqual(pieces.map((p) => p[2]), ['abcdefg', '😀hijklm', 'nopqrst']);
  assert.deepEqual(pieces.map((p) => p[3]), [false, false, true]);
  assert.equal(pieces.map((p) => p[2]).join(''), text);
});

test('uploads go one at a time; a refused one stops at once and the next one starts', () => {
  const page = channelPage({ take: (id, piece) => !(id === '1' && piece === 'bbbbbbbb') });
  page.call('1', 'a', 'json', 'a'.repeat(8) + 'b'.repeat(8) + 'c'.repeat(8));
  page.call('2', 'b', 'json', 'x'.repeat(9));
  assert.deepEqual(page.sent, [['upload', '1', 'a', 'json', 24]]);
  page.release();
  assert.deepEqual(page.sent, [
    ['upload', '1', 'a', 'json', 24],
    ['append', '1', 'aaaaaaaa', false],
    ['append', '1', 'bbbbbbbb', false],
    ['upload', '2', 'b', 'json', 9],
    ['append', '2', 'xxxxxxxx', false],
    ['append', '2', 'x', true],
  ]);
});

test('arguments made while they are sent are asked for a part at a time', () => {
  const page = channelPage();
  const parts = [['more', '{"k":"'], ['more', 'QUJD'.repeat(3)], ['last', '"}']];
  const pulls = [];
  page.onPull((id) => {
    pulls.push(id);
    const [state, text] = parts.shift();
    page.part(id, state, text);
  });
  page.streamed('5', 'cmd', 20);
  assert.deepEqual(page.sent, [['upload', '5', 'cmd', 'json', 20]]);
  assert.deepEqual(pulls, [], 'nothing is made before the native side wants it');
  page.release();
  assert.deepEqual(pulls, ['5', '5', '5']);
  assert.deepEqual(page.sent.slice(1), [
    ['append', '5', '{"k":"', false],
    ['append', '5', 'QUJDQUJD', false],
    ['append', '5', 'QUJD', false],
    ['append', '5', '"}', true],
  ]);
});

// The native side may end an upload by answering its call alone: the stall limit while the page
// API was to make the next part, or a refusal while a piece was on its way. The next upload starts
// then, and what still comes for the ended one sends nothing more.
test('an upload ended by its answer is over here too: the next one starts, later replies to it are ignored', () => {
  const rows = [
    {
      name: 'answered while its pull waits (the pull was lost)',
      start(page) { page.streamed('1', 'a', 20); },
      // upload taken; the pull goes unheard
      steps: 1,
      late(page) { page.part('1', 'last', '{}'); },
    },
    {
      name: 'answered while a piece is on its way',
      start(page) { page.call('1', 'a', 'json', 'a'.repeat(20)); },
      // upload taken, first piece sent, its reply held
      steps: 1,
      late(page) { page.release(); },
    },
  ];
  for (const row of rows) {
    const page = channelPage();
    const answers = [];
    page.onAnswer((a) => answers.push(a));
    row.start(page);
    page.call('2', 'b', 'json', 'x'.repeat(9));
    for (let i = 0; i < row.steps; i++) page.releaseOne();
    const before = page.sent.length;
    assert.ok(page.sent.slice(0, before).every((m) => m[1] === '1'), `${row.name}: the second waits its turn`);
    page.answer('1', false, 'Command a refused: the page stopped sending its arguments');
    assert.deepEqual(answers, [['1', false, 'Command a refused: the page stopped sending its arguments']], row.name);
    assert.deepEqual(page.sent.slice(before), [['upload', '2', 'b', 'json', 9]], `${row.name}: the next upload starts`);
    row.late(page);
    page.release();
    assert.deepEqual(page.sent.slice(before), [
      ['upload', '2', 'b', 'json', 9],
      ['append', '2', 'xxxxxxxx', false],
      ['append', '2', 'x', true],
    ], `${row.name}: nothing more of the ended upload`);
  }
});

test('a part the page cannot make cancels the upload; an announced size above the limit sends nothing', () => {
  const page = channelPage();
  page.onPull((id) => page.part(id, 'failed', ''));
  page.streamed('3', 'cmd', 20);
  page.release();
  assert.deepEqual(page.sent, [['upload', '3', 'cmd', 'json', 20], ['cancel', '3']]);

  const big = channelPage();
  let pulled = false;
  big.onPull(() => { pulled = true; });
  big.streamed('4', 'cmd', 1001);
  big.release();
  assert.deepEqual(big.sent, [['invoke', '4', 'cmd', 'oversized', '']]);
  assert.equal(pulled, false);
});

// Each row makes its calls and says what they were answered; `expected` is what it gets in the end.
test('a refusal of the page API itself reaches the page as a task of its own, never within the call', async () => {
  const cannotWrite = { n: 1n };
  let writeError;
  try { JSON.stringify(cannotWrite); } catch (e) { writeError = e.message; }
  const toEvents = (page, answers) => page.onAnswer((a) => answers.push(a));
  const rows = [
    ['a document that may not call', { admitted: false }, (page, answers) => {
      toEvents(page, answers);
      page.call('1', 'cmd', 'json', '{}');
    }, [['1', false, 'Command cmd not allowed by ACL']]],
    ['one call more than the answers awaited', {}, (page, answers) => {
      toEvents(page, answers);
      for (let i = 1; i <= 4097; i++) page.call(String(i), 'cmd', 'json', '{}');
    }, [['4097', false, 'Command cmd refused']]],
    ['a call that nothing takes', { core: true, channel: false }, (page, answers) => {
      page.api.core.invoke('cmd', {}).then((v) => answers.push([true, v]), (e) => answers.push([false, e]));
    }, [[false, 'Command cmd refused: the page API of this document lost its connection to the client when the document was opened again']]],
    ['arguments that cannot be written as JSON', { core: true }, (page, answers) => {
      page.api.core.invoke('cmd', cannotWrite).then((v) => answers.push([true, v]), (e) => answers.push([false, e]));
    }, [[false, writeError]]],
  ];
  for (const [name, options, calls, expected] of rows) {
    const page = channelPage(options);
    const answers = [];
    // A task queued before the calls: it runs once every microtask they queued has run, and
    // before any task they queued.
    const checkpointOver = new Promise((resolve) => setImmediate(resolve));
    calls(page, answers);
    assert.deepEqual(answers, [], `${name}: nothing answered while the calls were made`);
    await checkpointOver;
    assert.deepEqual(answers, [], `${name}: nothing answered in the microtasks of the calls`);
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(answers, expected, name);
  }
});

test('bytes the page gives away before they are sent fail their call and end its upload', async () => {
  const page = channelPage({ core: true });
  const bytes = new Uint8Array(30);
  const outcome = page.api.core.invoke('cmd', { k: page.api.core.base64(bytes) }).then(() => 'answered', String);
  structuredClone(bytes.buffer, { transfer: [bytes.buffer] });
  // The parts are made in promises of their own: the native side answers until the call ends.
  let settled = false;
  outcome.finally(() => { settled = true; });
  for (let round = 0; !settled && round < 100; round++) {
    page.release();
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.match(await outcome, /detached/);
  assert.deepEqual(page.sent, [['upload', '1', 'cmd', 'json', 48], ['append', '1', '{"k":"', false], ['cancel', '1']]);
  page.call('2', 'next', 'json', 'x'.repeat(9));
  assert.deepEqual(page.sent.at(-1), ['upload', '2', 'next', 'json', 9], 'the next upload starts');
});
