// The real client side by side with Chromium's app mode (`chromium --app=URL`, what a user without
// the client opens), on the same display and session bus, started alternately N times each
// (BENCH_STARTS, default 5), each with a fresh profile. Prints medians and the client/Chromium
// ratios of:
//  - time from process start to the offline page's first paint ("first-paint" for both:
//    Chromium's first-contentful-paint waits for web fonts). The client's starts are later starts
//    as a user meets them: the display's answer an earlier start wrote into the cache folder is
//    there (a start before the runs writes it; its own time is printed apart), the rest of the
//    profile is fresh;
//  - PSS of the whole process tree 3 s after the page shows its offline view (the client's
//    microphone warm-up, 2 s after load, has run by then), the remote-debugging client detached;
// and the round trip of desktop_app_info from the client's page, p50 and p99 over 1000 calls per
// start. Run through run.sh, inside the test environment.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import {
  startClient, findPage, waitFor, freePort, testEnv, sleep, connect, cdpReady, poll, Background,
} from '../../tests/support/cdp/index.mjs';

const OFFLINE_PAGE = 'orvane://localhost/offline.html';
const chromiumBinary = process.env.BENCH_CHROMIUM ?? '/usr/bin/chromium';
const runs = Number(process.env.BENCH_STARTS ?? 5);
const env = testEnv();
const SETTLE_MS = 3000;

// ---------------------------------------------------------------- processes and memory

function processTable() {
  const rows = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      rows.push({ pid: Number(entry), ppid: Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) });
    } catch { /* ended meanwhile */ }
  }
  return rows;
}

function carriesMarker(pid, marker) {
  try {
    return fs.readFileSync(`/proc/${pid}/environ`, 'latin1').includes(marker);
  } catch {
    return false;
  }
}

// The program's descendants, and whatever carries the run's marker in its environment (a helper
// that detached itself from the tree is still the program's memory).
function processTree(pid, marker) {
  const table = processTable();
  const children = new Map();
  for (const { pid: p, ppid } of table) {
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(p);
  }
  const all = new Set([pid]);
  const queue = [pid];
  while (queue.length) for (const c of children.get(queue.shift()) ?? []) if (!all.has(c)) { all.add(c); queue.push(c); }
  for (const { pid: p } of table) if (!all.has(p) && carriesMarker(p, marker)) all.add(p);
  return [...all];
}

function readPss(pid) {
  try {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const pss = rollup.match(/^Pss:\s+(\d+) kB/m);
    const priv = [...rollup.matchAll(/^Private_(?:Clean|Dirty):\s+(\d+) kB/gm)].reduce((s, m) => s + Number(m[1]), 0);
    // Chromium's helpers rewrite their command line into one text: read the switches from it.
    const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
    const type = cmd.match(/--type=(\S+)/)?.[1];
    const sub = cmd.match(/--utility-sub-type=(\S+)/)?.[1].split('.').pop();
    const program = path.basename(cmd.trim().split(' ')[0] || '?');
    return { pid, kib: pss ? Number(pss[1]) : 0, privateKib: priv, role: sub ?? type ?? program };
  } catch {
    return { pid, kib: 0, privateKib: 0, role: 'gone' };
  }
}

function treePss(pid, marker) {
  const procs = processTree(pid, marker).map(readPss).filter((p) => p.role !== 'gone');
  return { kib: procs.reduce((s, p) => s + p.kib, 0), privateKib: procs.reduce((s, p) => s + p.privateKib, 0), procs };
}

// ---------------------------------------------------------------- figures

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
const mib = (kib) => kib / 1024;

// The time of the page's first paint on the wall clock, once it exists.
function firstPaintAt(page) {
  return waitFor(page, () => {
    const fp = performance.getEntriesByType('paint').find((e) => e.name === 'first-paint');
    return fp ? performance.timeOrigin + fp.startTime : null;
  }, undefined, { timeout: 30_000, interval: 20, what: 'the first paint' });
}

// ---------------------------------------------------------------- the client

// What a start leaves in the cache folder for the next: the display's answer.
const REMEMBERED = path.join('com.tavrix.desktop', 'opengl-renderer');
let remembered = null;

function freshClientEnv(run) {
  const root = path.join(env.dir, `bench-client-${run}`);
  const dirs = { XDG_CONFIG_HOME: 'config', XDG_DATA_HOME: 'data', XDG_CACHE_HOME: 'cache' };
  const out = {};
  for (const [key, sub] of Object.entries(dirs)) {
    out[key] = path.join(root, sub);
    fs.mkdirSync(out[key], { recursive: true });
  }
  if (remembered) {
    fs.mkdirSync(path.dirname(path.join(out.XDG_CACHE_HOME, REMEMBERED)), { recursive: true });
    fs.writeFileSync(path.join(out.XDG_CACHE_HOME, REMEMBERED), remembered);
  }
  return out;
}

async function clientRun(run, unreachablePort) {
  const marker = `TAVRIX_BENCH_RUN=${randomUUID()}`;
  const dirs = freshClientEnv(run);
  const appConfig = path.join(dirs.XDG_CONFIG_HOME, 'com.tavrix.desktop');
  fs.mkdirSync(appConfig, { recursive: true });
  fs.writeFileSync(path.join(appConfig, 'server.json'), JSON.stringify({ baseUrl: `http://127.0.0.1:${unreachablePort}` }));
  const spawnedAt = Date.now();
  const client = await startClient({ env: { ...dirs, [marker.split('=')[0]]: marker.split('=')[1] }, timeout: 60_000 });
  try {
    const browser = await client.connect();
    const page = await findPage(browser, OFFLINE_PAGE, { timeout: 30_000 });
    const paintedAt = await firstPaintAt(page);
    await waitFor(page, () => document.body.getAttribute('data-state') === 'offline', undefined, { timeout: 30_000 });
    // The page's clock counts in steps of 0.1 ms: the percentiles come in those steps, the mean
    // (the whole run over the number of calls) is finer.
    const { trips, meanMs } = await page.evaluate(async () => {
      const core = window.__TAVRIX__.core;
      for (let i = 0; i < 50; ++i) await core.invoke('desktop_app_info');
      const out = [];
      const start = performance.now();
      for (let i = 0; i < 1000; ++i) {
        const t0 = performance.now();
        await core.invoke('desktop_app_info');
        out.push(performance.now() - t0);
      }
      return { trips: out, meanMs: (performance.now() - start) / out.length };
    });
    const renderingLine = client.err.split('\n').find((l) => /render/i.test(l)) ?? '(no rendering line on stderr)';
    // The child writes the answer down after it has answered: the next starts take it from there.
    if (!remembered) {
      const file = path.join(dirs.XDG_CACHE_HOME, REMEMBERED);
      remembered = await poll('the remembered answer', async () => {
        const text = fs.existsSync(file) && fs.readFileSync(file, 'utf8');
        return text && text.endsWith('\nend\n') ? text : null;
      }, { timeout: 30_000 }).catch(() => null);
    }
    await browser.close();
    client.browser = null;
    await sleep(SETTLE_MS);
    return { startMs: paintedAt - spawnedAt, pss: treePss(client.pid, marker), trips, meanMs, renderingLine };
  } finally {
    await client.stop();
  }
}

// ---------------------------------------------------------------- Chromium's app mode

// Serves the client's own offline page to Chromium. A small stand-in of the page API answers the
// page's two questions as the client does here (an address that does not answer), so that both
// show the same offline view instead of Chromium leaving for the built-in server.
function servePage(pageText, unreachablePort) {
  const standIn = `<script>window.__TAVRIX__ = { core: { invoke: function (c) {
  if (c === 'desktop_server_config') return Promise.resolve({ baseUrl: 'http://127.0.0.1:${unreachablePort}' });
  if (c === 'desktop_server_reachable') return Promise.resolve(false);
  return Promise.reject('Command ' + c + ' not found'); } } };</script>`;
  const body = pageText.replace(/<head>/i, `<head>${standIn}`);
  const server = http.createServer((req, res) => {
    if (req.url !== '/offline.html') { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function chromiumRun(run, pageUrl) {
  const marker = randomUUID();
  const profile = fs.mkdtempSync(path.join(env.tmp ?? '/tmp', `bench-chromium-${run}-`));
  // Chromium chooses its own port and writes it into DevToolsActivePort in the profile.
  const activePort = path.join(profile, 'DevToolsActivePort');
  const args = [
    `--app=${pageUrl}`, `--user-data-dir=${profile}`, '--remote-debugging-port=0',
    // As root Chromium refuses to start without this; the client runs the same way here
    // (QTWEBENGINE_DISABLE_SANDBOX in the test environment).
    '--no-sandbox',
    // No network here: no background fetches, component or sync traffic, first-run dialogs.
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
  ];
  const spawnedAt = Date.now();
  const chromium = new Background('chromium', chromiumBinary, args, { env: { ...process.env, TAVRIX_BENCH_RUN: marker } });
  try {
    const port = await poll('Chromium remote debugging', async () => {
      if (!chromium.running) throw new Error(`chromium ended (${JSON.stringify(chromium.exitInfo)})\n${chromium.tail()}`);
      const chosen = fs.existsSync(activePort) && Number(fs.readFileSync(activePort, 'utf8').split('\n')[0]);
      return chosen && (await cdpReady(chosen)) && chosen;
    }, { timeout: 60_000, interval: 50 });
    const browser = await connect(`http://127.0.0.1:${port}`);
    const page = await findPage(browser, pageUrl, { timeout: 30_000 });
    const paintedAt = await firstPaintAt(page);
    await waitFor(page, () => document.body.getAttribute('data-state') === 'offline', undefined, { timeout: 30_000 });
    await browser.close();
    await sleep(SETTLE_MS);
    return { startMs: paintedAt - spawnedAt, pss: treePss(chromium.pid, marker) };
  } finally {
    await chromium.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------- the run

function describe(pss) {
  const byRole = new Map();
  for (const p of pss.procs) byRole.set(p.role, (byRole.get(p.role) ?? 0) + p.kib);
  return [...byRole].sort((a, b) => b[1] - a[1]).map(([role, kib]) => `${role} ${mib(kib).toFixed(0)}`).join(', ');
}

const unreachablePort = await freePort();
// The page as the client carries it (the build's copy of the embedded page set).
const server = await servePage(fs.readFileSync(process.env.BENCH_OFFLINE_PAGE, 'utf8'), unreachablePort);
const pageUrl = `http://127.0.0.1:${server.address().port}/offline.html`;
const firstStart = await clientRun('first', unreachablePort);
const client = [];
const chromium = [];
const say = (i, name, r) => console.log(`start ${i + 1}/${runs}: ${name} ${r.startMs.toFixed(0)} ms, ` +
  `${mib(r.pss.kib).toFixed(1)} MiB (${describe(r.pss)})`);
for (let i = 0; i < runs; ++i) {
  // Either goes first in turn, so that a machine getting busier or quieter favours neither.
  const order = i % 2 === 0 ? ['client', 'chromium'] : ['chromium', 'client'];
  for (const name of order) {
    if (name === 'client') {
      client.push(await clientRun(i, unreachablePort));
      say(i, name, client.at(-1));
    } else {
      chromium.push(await chromiumRun(i, pageUrl));
      say(i, name, chromium.at(-1));
    }
  }
}
server.close();
const renderingLine = client[0].renderingLine;

const version = (await import('node:child_process')).execFileSync(chromiumBinary, ['--version'], { encoding: 'utf8' }).trim();
const startClientMs = median(client.map((r) => r.startMs));
const startChromiumMs = median(chromium.map((r) => r.startMs));
const pssClient = median(client.map((r) => mib(r.pss.kib)));
const pssChromium = median(chromium.map((r) => mib(r.pss.kib)));
const ussClient = median(client.map((r) => mib(r.pss.privateKib)));
const ussChromium = median(chromium.map((r) => mib(r.pss.privateKib)));
const trips = client.flatMap((r) => r.trips).sort((a, b) => a - b);
console.log('');
console.log(`client: ${renderingLine}`);
console.log(`against: ${version}, --app= the same offline page; ${runs} alternating starts each, medians`);
console.log(`start to first paint: client ${startClientMs.toFixed(0)} ms, chromium ${startChromiumMs.toFixed(0)} ms, ratio ${(startClientMs / startChromiumMs).toFixed(2)}`);
console.log(`the client's first start, the display's answer not yet written down: ${firstStart.startMs.toFixed(0)} ms` +
  (remembered ? '' : ' (and no answer was written down: every start asked)'));
console.log(`PSS of the process tree: client ${pssClient.toFixed(1)} MiB, chromium ${pssChromium.toFixed(1)} MiB, ratio ${(pssClient / pssChromium).toFixed(2)}`);
// PSS shares the libraries' pages with every process that maps them, other users' clients too
// on a shared machine; the private pages alone are this run's own.
console.log(`private memory (USS) of the process tree: client ${ussClient.toFixed(1)} MiB, chromium ${ussChromium.toFixed(1)} MiB, ratio ${(ussClient / ussChromium).toFixed(2)}`);
console.log(`desktop_app_info round trip over ${trips.length} calls: p50 ${percentile(trips, 50).toFixed(3)} ms, ` +
  `p99 ${percentile(trips, 99).toFixed(3)} ms, mean ${median(client.map((r) => r.meanMs)).toFixed(3)} ms (median of the starts)`);
