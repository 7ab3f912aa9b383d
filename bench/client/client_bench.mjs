// Figures of the real client on this machine (run through run.sh, inside the test environment):
//  - time from process start to the offline page's first paint;
//  - round trip of desktop_app_info from the page, p50 and p99 over 1000 calls;
//  - PSS of the client's process tree while it shows the offline page.
import fs from 'node:fs';
import path from 'node:path';
import { startClient, findPage, waitFor, freePort, testEnv, sleep } from '../../tests/support/cdp/index.mjs';

function saveUnreachableServer(port) {
  const dir = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify({ baseUrl: `http://127.0.0.1:${port}` }));
}

function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* the process ended meanwhile */ }
  }
  const all = [pid];
  for (let i = 0; i < all.length; ++i) all.push(...(children.get(all[i]) ?? []));
  return all;
}

function pssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

const runs = Number(process.env.BENCH_STARTS ?? 3);
const startMs = [];
let last = null;
for (let i = 0; i < runs; ++i) {
  saveUnreachableServer(await freePort());
  const spawnedAt = Date.now();
  const client = await startClient();
  const browser = await client.connect();
  const page = await findPage(browser, 'orvane://localhost/offline.html');
  const paintedAt = await waitFor(page, () => {
    const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    return fcp ? performance.timeOrigin + fcp.startTime : null;
  });
  startMs.push(paintedAt - spawnedAt);
  if (i < runs - 1) await client.stop();
  else last = { client, page };
}

const { client, page } = last;
await waitFor(page, () => document.body.getAttribute('data-state') === 'offline', undefined, { timeout: 20_000 });
const trips = await page.evaluate(async () => {
  const core = window.__TAVRIX__.core;
  for (let i = 0; i < 50; ++i) await core.invoke('desktop_app_info');
  const out = [];
  for (let i = 0; i < 1000; ++i) {
    const t0 = performance.now();
    await core.invoke('desktop_app_info');
    out.push(performance.now() - t0);
  }
  return out;
});
trips.sort((a, b) => a - b);
await sleep(2000);
const tree = descendants(client.pid);
const pss = tree.reduce((sum, pid) => sum + pssKiB(pid), 0);
await client.stop();

const sortedStarts = [...startMs].sort((a, b) => a - b);
console.log(`start to offline page painted: median ${sortedStarts[Math.floor(sortedStarts.length / 2)].toFixed(0)} ms ` +
  `(runs: ${startMs.map((v) => v.toFixed(0)).join(', ')} ms)`);
console.log(`desktop_app_info round trip over 1000 calls: p50 ${percentile(trips, 50).toFixed(3)} ms, ` +
  `p99 ${percentile(trips, 99).toFixed(3)} ms, max ${trips[trips.length - 1].toFixed(3)} ms`);
console.log(`PSS of the client's process tree on the offline page: ${(pss / 1024).toFixed(1)} MiB in ${tree.length} processes`);
