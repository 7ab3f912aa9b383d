// Driving the pages of a Qt WebEngine program over the remote-debugging protocol.
//
// The engine is Chromium 102, older than Playwright expects: Element.checkVisibility is missing,
// so every Playwright call that waits for visibility or actionability (waitForSelector,
// locator.click without force, locator.boundingBox, expect(...).toBeVisible) fails. Wait with
// `waitFor` (page.evaluate polling) and click with `click` (force) or `clickTrusted` (CDP mouse
// events, which the page sees as trusted user input). CDP input goes straight to the engine and
// never passes the web view's widget: where the client must see a person's hand (a navigation
// the user starts), click with `clickWithX`.
import fs from 'node:fs';
import { chromium } from 'playwright-core';
import { ws } from 'playwright-core/lib/utilsBundle';
import { poll, sleep, descendants } from './proc.mjs';
import { screenOrigin, clickAt } from './x11.mjs';

export { chromium };

// The global through which the client's framework gives pages its API.
export const PAGE_API = '__TAVRIX__';

export async function connect(cdpUrl) {
  return chromium.connectOverCDP(cdpUrl, { noDefaults: true });
}

export function allPages(browser) {
  return browser.contexts().flatMap((c) => c.pages());
}

function urlMatcher(match) {
  if (typeof match === 'function') return match;
  if (match instanceof RegExp) return (u) => match.test(u);
  return (u) => u.includes(match);
}

// The first page whose URL matches (a substring, a RegExp or a predicate on the URL text).
export async function findPage(browser, match, { timeout = 15_000 } = {}) {
  const ok = urlMatcher(match);
  return poll(`a page whose URL matches ${match}`, () => allPages(browser).find((p) => ok(p.url())), { timeout });
}

// Waits until the page's URL matches; answers the URL.
export async function waitForUrl(page, match, { timeout = 15_000 } = {}) {
  const ok = urlMatcher(match);
  await poll(`URL matching ${match} (now ${page.url()})`, () => ok(page.url()), { timeout });
  return page.url();
}

// Evaluates fn(arg) in the page until it answers a truthy value, and answers that value. A
// navigation in between (destroyed context) is just another try.
export async function waitFor(page, fn, arg, { timeout = 15_000, interval = 100, what } = {}) {
  return poll(what ?? `page condition ${String(fn).slice(0, 80)}`, () => page.evaluate(fn, arg), { timeout, interval });
}

// Waits until every animation and transition of the page that ends has ended, and the page has
// painted a frame since: what a screenshot then shows is the page at rest.
export async function settled(page, options = {}) {
  await waitFor(page, () => document.getAnimations().every((a) => a.playState !== 'running'
    || a.effect?.getComputedTiming().endTime === Infinity), undefined, { what: 'the page animations to end', ...options });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

export function waitForSelector(page, selector, options = {}) {
  return waitFor(page, (s) => !!document.querySelector(s), selector, { what: `selector ${selector}`, ...options });
}

export async function text(page, selector) {
  return page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
}

// Playwright's click without its actionability checks (which need checkVisibility). It still
// moves and presses the CDP mouse, so the page sees trusted input.
export async function click(page, selector) {
  await waitForSelector(page, selector);
  await page.click(selector, { force: true });
}

// Centre of the element in page (CSS pixel) coordinates.
export async function elementCenter(page, selector) {
  const r = await waitFor(page, (s) => {
    const e = document.querySelector(s);
    if (!e) return null;
    e.scrollIntoView({ block: 'center', inline: 'center' });
    const b = e.getBoundingClientRect();
    return b.width > 0 && b.height > 0 ? { x: b.x + b.width / 2, y: b.y + b.height / 2 } : null;
  }, selector, { what: `a laid-out element ${selector}` });
  return r;
}

// A real pointer click through CDP Input.dispatchMouseEvent: trusted input, as a person's click.
export async function clickTrusted(page, selector) {
  const { x, y } = await elementCenter(page, selector);
  await page.mouse.click(x, y);
}

// A click of the X server's own pointer (xdotool) on the element, in the web-view window `windowId`
// (the view fills the window). Unlike CDP input, it reaches the web view's widget the way a
// person's click does, which is what the client takes as the user's hand in a navigation.
export async function clickWithX(page, selector, windowId) {
  const { x, y } = await elementCenter(page, selector);
  const origin = await screenOrigin(windowId);
  await clickAt(origin.x + x, origin.y + y);
}

// Asks the client's event loop to answer every `interval` ms, until stop(): the remote-debugging
// protocol's Browser.getVersion, which the program's main thread answers. `onSample(ms)` runs
// after each answer; stop() answers every answer time in ms, in order.
export async function sampleEventLoop(browser, { interval = 20, onSample } = {}) {
  const session = await browser.newBrowserCDPSession();
  const lags = [];
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const t0 = performance.now();
      await session.send('Browser.getVersion');
      lags.push(performance.now() - t0);
      onSample?.(lags.at(-1));
      await sleep(interval);
    }
  })();
  return {
    lags,
    async stop() {
      sampling = false;
      await sampler;
      await session.detach().catch(() => {});
      return lags;
    },
  };
}

// Focuses the element and types through CDP key events (trusted input).
export async function typeInto(page, selector, value) {
  await clickTrusted(page, selector);
  await page.keyboard.type(value);
}

// Calls a command through the page's API. Answers {ok: true, value} or {ok: false, error} with the
// rejection text, so a test can check both.
export async function invoke(page, command, args) {
  return page.evaluate(invokeInPage, [PAGE_API, command, args]);
}

async function invokeInPage([api, c, a]) {
  const t = window[api];
  if (!t || !t.core || typeof t.core.invoke !== 'function') return { ok: false, error: `no ${api}.core.invoke on this page` };
  try {
    return { ok: true, value: await t.core.invoke(c, a) };
  } catch (e) {
    return { ok: false, error: typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e) };
  }
}

// The pid of the renderer that runs `page`'s main frame, among those of the program `pid`: the one
// whose resident memory grows by what the page's own script fills (`mib`), whatever else the
// machine runs meanwhile. Sites run in processes of their own, so a window's other renderers hold
// other sites' frames or the pages it keeps for going back.
export async function rendererOf(page, pid, { mib = 128 } = {}) {
  const residentKib = (p) => {
    try {
      return Number(fs.readFileSync(`/proc/${p}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]);
    } catch {
      return 0;
    }
  };
  const renderers = descendants(pid).filter((p) => p.type === 'renderer').map((p) => p.pid);
  const before = new Map(renderers.map((p) => [p, residentKib(p)]));
  await page.evaluate((n) => { window.__rendererMark = new Uint8Array(n * 1024 * 1024).fill(1); }, mib);
  let grown = null;
  let most = -Infinity;
  for (const p of renderers) {
    const grew = residentKib(p) - before.get(p);
    if (grew > most) [grown, most] = [p, grew];
  }
  await page.evaluate(() => { window.__rendererMark = null; });
  return grown;
}

// Collects the page's console lines from now on: {type, text, time}.
export function collectConsole(page) {
  const lines = [];
  page.on('console', (m) => lines.push({ type: m.type(), text: m.text(), time: Date.now() }));
  return lines;
}

// A remote-debugging session of its own on the first page whose URL matches, without Playwright.
// Playwright turns on focus emulation in every page it attaches to, and the engine keeps a page
// so emulated visible and focused whatever its window does (it counts as captured): a test of a
// page's own visibility or focus drives it through this session, with no Playwright connection
// to the program open. `evaluate(expression)` answers the expression's value (a promise is
// awaited) and throws the page's exception; `invoke(command, args)` is `invoke` above through it;
// `close()` ends the session.
export async function plainPage(program, match, { timeout = 15_000 } = {}) {
  const ok = urlMatcher(match);
  const target = await poll(`a page whose URL matches ${match}`, async () => {
    const r = await fetch(`${program.cdpUrl}/json/list`, { signal: AbortSignal.timeout(5_000) });
    return (await r.json()).find((t) => t.type === 'page' && ok(t.url));
  }, { timeout });
  const socket = new ws(target.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  let nextId = 1;
  const waiting = new Map();
  const ended = (error) => {
    for (const { reject } of waiting.values()) reject(error);
    waiting.clear();
  };
  socket.on('message', (data) => {
    const message = JSON.parse(String(data));
    const call = waiting.get(message.id);
    if (!call) return;
    waiting.delete(message.id);
    if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
    else call.resolve(message.result);
  });
  socket.on('close', () => ended(new Error('the remote-debugging session of the page has ended')));
  socket.on('error', (e) => ended(e));
  const send = (method, params = {}, { limit = 60_000 } = {}) => new Promise((resolve, reject) => {
    if (socket.readyState !== ws.OPEN) {
      reject(new Error('the remote-debugging session of the page has ended'));
      return;
    }
    const id = nextId++;
    const timer = setTimeout(() => {
      waiting.delete(id);
      reject(new Error(`${method}: no answer within ${limit} ms`));
    }, limit);
    const done = (f) => (v) => { clearTimeout(timer); f(v); };
    waiting.set(id, { resolve: done(resolve), reject: done(reject), method });
    socket.send(JSON.stringify({ id, method, params }));
  });
  return {
    url: target.url,
    send,
    async evaluate(expression) {
      const r = await send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
      if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
      return r.result.value;
    },
    invoke(command, args) {
      return this.evaluate(`(${invokeInPage})(${JSON.stringify([PAGE_API, command, args])})`);
    },
    close() {
      socket.close();
    },
  };
}
