// A refused page that keeps calling with the largest arguments a call may carry: a foreign site
// in the main window loops `__TAVRIX__.core.invoke('x', <64 MiB less 16 characters>)`, each call
// awaited, for BENCH_SECONDS (default 30). Meanwhile the client's event loop is asked every 20 ms
// to answer the remote-debugging protocol (Browser.getVersion, which the client's main thread
// answers) and the client process's resident memory is read. Prints the worst and the 99th
// percentile answer time (and the same over 10 s before the loop, while the page is quiet: the
// machine's own figure), the resident memory growth over the figure before the loop began, and
// how many calls the page made. Run through refused_calls.sh, inside the test environment.
import fs from 'node:fs';
import { startClient, startFakeServer, findPage, waitFor, waitForUrl, testEnv, sleep } from '../../tests/support/cdp/index.mjs';
import path from 'node:path';

const seconds = Number(process.env.BENCH_SECONDS ?? 30);
const SAMPLE_MS = 20;
const IDLE_MS = 10_000;
const mib = (kib) => (kib / 1024).toFixed(1);

function residentKib(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+) kB/m)[1]);
}

const srv = await startFakeServer();
const foreign = await startFakeServer({ name: 'foreign' });
const config = path.join(testEnv().configHome, 'com.tavrix.desktop');
fs.mkdirSync(config, { recursive: true });
fs.writeFileSync(path.join(config, 'server.json'), JSON.stringify({ baseUrl: srv.url }));
const client = await startClient({ timeout: 60_000 });
try {
  const browser = await client.connect();
  const page = await findPage(browser, (u) => u.startsWith('http') || u.startsWith('orvane://'));
  await waitForUrl(page, `${srv.url}/login`, { timeout: 30_000 });
  // The client's own load: the guard lets it through, and the page may not call.
  await page.goto(`${foreign.url}/login`);
  await waitFor(page, () => !!window.__TAVRIX__, undefined, { what: 'the page API' });
  const refusal = await page.evaluate(() => window.__TAVRIX__.core.invoke('x', 'a').then(() => 'answered', String));
  if (refusal !== 'Command x not allowed by ACL') throw new Error(`the page is not refused: ${refusal}`);

  const session = await browser.newBrowserCDPSession();
  const lags = [];
  const resident = [];
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const t0 = performance.now();
      await session.send('Browser.getVersion');
      lags.push(performance.now() - t0);
      resident.push(residentKib(client.pid));
      await sleep(SAMPLE_MS);
    }
  })();
  // The same figures while the page is quiet: what the machine itself gives.
  await sleep(IDLE_MS);
  const before = resident.slice();
  const baselineKib = before.sort((a, b) => a - b)[Math.floor(before.length / 2)];
  const quiet = lags.slice().sort((a, b) => a - b);
  const fromSample = lags.length;

  await page.evaluate(() => {
    window.benchCalls = 0;
    window.benchRunning = true;
    const body = 'a'.repeat(64 * 2 ** 20 - 16);
    (function next() {
      if (!window.benchRunning) return;
      window.__TAVRIX__.core.invoke('x', body).catch(() => {}).then(() => {
        window.benchCalls++;
        setTimeout(next, 0);
      });
    })();
  });
  await sleep(seconds * 1000);
  const calls = await page.evaluate(() => { window.benchRunning = false; return window.benchCalls; });
  sampling = false;
  await sampler;

  const during = lags.slice(fromSample).sort((a, b) => a - b);
  const peakKib = Math.max(...resident.slice(fromSample));
  const p99 = during[Math.min(during.length - 1, Math.ceil(0.99 * during.length) - 1)];
  console.log(`client: ${client.err.split('\n').find((l) => /^rendering/.test(l)) ?? ''}`);
  console.log(`a refused page looped 64 MiB calls for ${seconds} s: ${calls} calls made, answered or refused`);
  console.log(`event loop answer time over ${during.length} samples every ${SAMPLE_MS} ms: worst ${during.at(-1).toFixed(1)} ms, p99 ${p99.toFixed(1)} ms, median ${during[Math.floor(during.length / 2)].toFixed(1)} ms`);
  console.log(`the same while the page was quiet for ${IDLE_MS / 1000} s, ${quiet.length} samples: worst ${quiet.at(-1).toFixed(1)} ms, median ${quiet[Math.floor(quiet.length / 2)].toFixed(1)} ms`);
  console.log(`client process resident memory: ${mib(baselineKib)} MiB before, peak ${mib(peakKib)} MiB, growth ${mib(peakKib - baselineKib)} MiB`);
} finally {
  await client.stop();
  await srv.stop();
  await foreign.stop();
}
