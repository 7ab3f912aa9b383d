// A refused page that keeps calling: a foreign site in the main window loops
// `__TAVRIX__.core.invoke('x', body)`, each call awaited, for BENCH_SECONDS (default 30) per body,
// with two bodies in turn: 64 MiB less 16 characters (more than one piece: it would cross as an
// upload) and 256 Ki characters of JSON (exactly one piece: it would cross as one message). The
// framework's channel script refuses both before anything crosses; were it to let them through,
// the one-piece body is what the client's event loop would carry whole, call after call.
// Meanwhile the client's event loop is asked every 20 ms to answer the remote-debugging protocol
// (Browser.getVersion, which the client's main thread answers) and the client process's resident
// memory is read. Prints per body how many calls the page made and the worst, 99th percentile and
// median answer time (and the same over 10 s before the loops, while the page is quiet: the
// machine's own figure), and the resident memory growth over the figure before the loops began.
// Run through refused_calls.sh, inside the test environment.
import { startFakeServer, waitFor, sleep } from '../../tests/support/cdp/index.mjs';
import { SAMPLE_MS, sampleClient, startOnServer } from './common.mjs';

const seconds = Number(process.env.BENCH_SECONDS ?? 30);
const IDLE_MS = 10_000;
const mib = (kib) => (kib / 1024).toFixed(1);

const srv = await startFakeServer();
const foreign = await startFakeServer({ name: 'foreign' });
const { client, browser, page } = await startOnServer(srv);
try {
  // The client's own load: the guard lets it through, and the page may not call.
  await page.goto(`${foreign.url}/login`);
  await waitFor(page, () => !!window.__TAVRIX__, undefined, { what: 'the page API' });
  const refusal = await page.evaluate(() => window.__TAVRIX__.core.invoke('x', 'a').then(() => 'answered', String));
  if (refusal !== 'Command x not allowed by ACL') throw new Error(`the page is not refused: ${refusal}`);

  const sampler = await sampleClient(browser, client.pid);
  const { lags, resident } = sampler;
  // The same figures while the page is quiet: what the machine itself gives.
  await sleep(IDLE_MS);
  const before = resident.slice();
  const baselineKib = before.sort((a, b) => a - b)[Math.floor(before.length / 2)];
  const quiet = lags.slice().sort((a, b) => a - b);
  const fromSample = lags.length;

  const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
  const figures = (sorted) => `worst ${sorted.at(-1).toFixed(1)} ms, p99 ${percentile(sorted, 0.99).toFixed(1)} ms, median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms`;
  const bodies = [
    ['64 MiB', 64 * 2 ** 20 - 16],
    // JSON.stringify adds the two quotes: 256 Ki characters, one piece.
    ['256 KiB (one piece)', 256 * 1024 - 2],
  ];
  const results = [];
  for (const [label, length] of bodies) {
    const from = lags.length;
    await page.evaluate((n) => {
      // A loop of its own per body: a call of the previous loop that ends late counts for none.
      const run = window.benchRun = { calls: 0 };
      const body = 'a'.repeat(n);
      (function next() {
        if (window.benchRun !== run) return;
        window.__TAVRIX__.core.invoke('x', body).catch(() => {}).then(() => {
          run.calls++;
          setTimeout(next, 0);
        });
      })();
    }, length);
    await sleep(seconds * 1000);
    const calls = await page.evaluate(() => { const run = window.benchRun; window.benchRun = null; return run.calls; });
    results.push({ label, calls, lags: lags.slice(from).sort((a, b) => a - b) });
  }
  await sampler.stop();

  const peakKib = Math.max(...resident.slice(fromSample));
  console.log(`client: ${client.err.split('\n').find((l) => /^rendering/.test(l)) ?? ''}`);
  for (const { label, calls, lags: during } of results) {
    console.log(`a refused page looped ${label} calls for ${seconds} s: ${calls} calls made, answered or refused; ` +
      `event loop answer time over ${during.length} samples every ${SAMPLE_MS} ms: ${figures(during)}`);
  }
  console.log(`the same while the page was quiet for ${IDLE_MS / 1000} s, ${quiet.length} samples: ${figures(quiet)}`);
  console.log(`client process resident memory: ${mib(baselineKib)} MiB before, peak ${mib(peakKib)} MiB, growth ${mib(peakKib - baselineKib)} MiB`);
} finally {
  await client.stop();
  await srv.stop();
  await foreign.stop();
}
