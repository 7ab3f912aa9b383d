// Where the client's start goes, from the process start to the offline page's first paint: the
// client runs under strace (process starts, X connections, library openings), the page's first
// paint comes from the page itself, both on the wall clock. Prints one table per start and the
// medians. strace slows every traced call: the phases' sizes are relative, the bench's figures
// are the real ones. Run through start_profile.sh, inside the test environment.
import fs from 'node:fs';
import path from 'node:path';
import { startWebEngineProgram, findPage, waitFor, freePort, testEnv, clientBinary } from '../../tests/support/cdp/index.mjs';

const OFFLINE_PAGE = 'orvane://localhost/offline.html';
const runs = Number(process.env.BENCH_STARTS ?? 3);
const env = testEnv();
const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = Math.floor(s.length / 2); return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

// strace -tt prints the time of day: milliseconds since midnight (UTC, as the test environment runs).
const clock = (t) => { const [h, m, s] = t.split(':'); return ((Number(h) * 60 + Number(m)) * 60 + Number(s)) * 1000; };
const midnight = (ms) => { const d = new Date(ms); return ms - Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate()); };

function phases(traceFile, paintedAt) {
  const events = [];
  let main = null;
  for (const l of fs.readFileSync(traceFile, 'utf8').split('\n')) {
    const m = l.match(/^(\d+)\s+(\d\d:\d\d:\d\d\.\d+)\s+(.*)$/);
    if (!m) continue;
    const e = { pid: Number(m[1]), t: clock(m[2]), call: m[3] };
    events.push(e);
    if (main === null && e.call.startsWith('execve(')) main = e.pid;
  }
  const first = (pred) => events.find(pred)?.t;
  const fork = (e) => /^clone3?\(/.test(e.call) && !/CLONE_THREAD/.test(e.call);
  const t0 = first((e) => e.pid === main && e.call.startsWith('execve('));
  // main() begins with the display question: its file's opening, or the child's fork.
  const mainEvent = events.find((e) => e.pid === main && (fork(e) || e.call.includes('opengl-renderer')));
  const probe = fork(mainEvent) ? Number(mainEvent.call.match(/= (\d+)$/)?.[1]) : null;
  const probeEnd = probe && first((e) => e.pid === probe && /^\+\+\+ (exited|killed)/.test(e.call));
  const xAt = first((e) => e.pid === main && e.t >= mainEvent.t && /^connect\(.*X11-unix/.test(e.call));
  const zygotes = new Set(events.filter((e) => /^execve\(.*--type=zygote/.test(e.call)).map((e) => e.pid));
  const engineAt = first((e) => zygotes.has(e.pid));
  const rendererAt = first((e) => zygotes.has(e.pid) && fork(e));
  const paint = midnight(paintedAt);
  return {
    'exec to main: dynamic loading, static set-up': mainEvent.t - t0,
    'main to the X connection: the application context, the display question\'s answer, the Qt application\'s start': xAt - mainEvent.t,
    '(the display question\'s child, fork to exit)': probe ? probeEnd - mainEvent.t : 0,
    'X connection to the engine\'s first process: Qt, the plugins, the profile, the window': engineAt - xAt,
    'the engine\'s first process to the renderer\'s fork: the zygote loads the engine': rendererAt - engineAt,
    'renderer fork to first paint: the renderer, the page': paint - rendererAt,
    'total: exec to first paint': paint - t0,
  };
}

const rows = [];
for (let i = 0; i < runs; ++i) {
  const root = path.join(env.dir, `profile-${i}`);
  const dirs = { XDG_CONFIG_HOME: path.join(root, 'config'), XDG_DATA_HOME: path.join(root, 'data'), XDG_CACHE_HOME: process.env.PROFILE_CACHE ?? path.join(root, 'cache') };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  fs.mkdirSync(path.join(dirs.XDG_CONFIG_HOME, 'com.tavrix.desktop'), { recursive: true });
  fs.writeFileSync(path.join(dirs.XDG_CONFIG_HOME, 'com.tavrix.desktop', 'server.json'), JSON.stringify({ baseUrl: `http://127.0.0.1:${await freePort()}` }));
  const trace = path.join(process.env.PROFILE_TRACES ?? env.logs, `start-profile-${i}.strace`);
  const p = await startWebEngineProgram('strace', ['-f', '-tt', '-o', trace, '-e', 'trace=execve,clone,clone3,vfork,connect,openat,exit_group', clientBinary()],
    { name: 'tavrix_desktop', env: dirs, timeout: 60_000 });
  try {
    const browser = await p.connect();
    const page = await findPage(browser, OFFLINE_PAGE, { timeout: 30_000 });
    const paintedAt = await waitFor(page, () => {
      const fp = performance.getEntriesByType('paint').find((e) => e.name === 'first-paint');
      return fp ? performance.timeOrigin + fp.startTime : null;
    }, undefined, { timeout: 30_000, interval: 20 });
    await browser.close();
    p.browser = null;
    rows.push(phases(trace, paintedAt));
    console.log(`start ${i + 1}: ${JSON.stringify(Object.values(rows.at(-1)).map((v) => Math.round(v)))}`);
  } finally {
    await p.stop();
  }
}
console.log('\n| phase | ms (median) |\n|---|---|');
for (const k of Object.keys(rows[0])) console.log(`| ${k} | ${median(rows.map((r) => r[k])).toFixed(0)} |`);
