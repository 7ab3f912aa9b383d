// One event to many listeners: a server page in the main window holds LISTENERS listeners
// (default 4096, a document's limit) of one event and emits it once with a payload of
// BENCH_PAYLOAD_KIB KiB (default 1024) of text. Meanwhile the client's event loop is asked every
// 20 ms to answer the remote-debugging protocol (Browser.getVersion, which the client's main
// thread answers) and the client process's resident memory is read. Prints the time until the
// emit was answered and until every listener had heard the event, in the page; the worst and
// median event-loop answer times meanwhile; and the client process's resident memory growth.
// Run through event_fanout.sh, inside the test environment.
import { startFakeServer, waitFor, sleep } from '../../tests/support/cdp/index.mjs';
import { SAMPLE_MS, sampleClient, startOnServer } from './common.mjs';

const listeners = Number(process.env.LISTENERS ?? 4096);
const payloadKib = Number(process.env.BENCH_PAYLOAD_KIB ?? 1024);
const mib = (kib) => (kib / 1024).toFixed(1);

const srv = await startFakeServer();
const { client, browser, page } = await startOnServer(srv);
try {
  await waitFor(page, () => !!window.__TAVRIX__, undefined, { what: 'the page API' });
  await page.evaluate(async (n) => {
    const ev = window.__TAVRIX__.event;
    window.heard = 0;
    for (let done = 0; done < n; done += 1024) {
      const round = [];
      for (let i = done; i < Math.min(n, done + 1024); i++) round.push(ev.listen('bench-fanout', () => { window.heard++; }));
      await Promise.all(round);
    }
  }, listeners);

  const { lags, resident, stop } = await sampleClient(browser, client.pid);
  await sleep(2000);
  const baselineKib = resident.slice().sort((a, b) => a - b)[Math.floor(resident.length / 2)];
  const fromSample = lags.length;

  const times = await page.evaluate(async ([n, kib]) => {
    const payload = 'p'.repeat(kib * 1024);
    const t0 = performance.now();
    await window.__TAVRIX__.event.emit('bench-fanout', payload);
    const answered = performance.now() - t0;
    while (window.heard < n) await new Promise((r) => setTimeout(r, 10));
    return { answered, heard: performance.now() - t0 };
  }, [listeners, payloadKib]);
  await sleep(500);
  await stop();

  const during = lags.slice(fromSample).sort((a, b) => a - b);
  const peakKib = Math.max(...resident.slice(fromSample));
  console.log(`client: ${client.err.split('\n').find((l) => /^rendering/.test(l)) ?? ''}`);
  console.log(`${listeners} listeners, one event of ${payloadKib} KiB: emit answered after ${times.answered.toFixed(0)} ms, every listener had it after ${times.heard.toFixed(0)} ms`);
  console.log(`event loop answer time over ${during.length} samples every ${SAMPLE_MS} ms: worst ${during.at(-1).toFixed(1)} ms, median ${during[Math.floor(during.length / 2)].toFixed(1)} ms`);
  console.log(`client process resident memory: ${mib(baselineKib)} MiB before, peak ${mib(peakKib)} MiB, growth ${mib(peakKib - baselineKib)} MiB`);
} finally {
  await client.stop();
  await srv.stop();
}
