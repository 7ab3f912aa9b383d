// Shared steps of the client benches, which run inside the test environment.
import fs from 'node:fs';
import path from 'node:path';
import { startClient, findPage, waitForUrl, testEnv, sampleEventLoop } from '../../tests/support/cdp/index.mjs';

// The client with `srv`'s address saved, and its main window's page once the server's login
// page is on view.
export async function startOnServer(srv) {
  const config = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'server.json'), JSON.stringify({ baseUrl: srv.url }));
  const client = await startClient({ timeout: 60_000 });
  try {
    const browser = await client.connect();
    const page = await findPage(browser, (u) => u.startsWith('http') || u.startsWith('orvane://'));
    await waitForUrl(page, `${srv.url}/login`, { timeout: 30_000 });
    return { client, browser, page };
  } catch (e) {
    await client.stop();
    throw e;
  }
}

// The client's event loop and memory, sampled from outside while a bench runs: every SAMPLE_MS
// the client's main thread is asked to answer the remote-debugging protocol (Browser.getVersion)
// and the client process's resident memory is read.

export const SAMPLE_MS = 20;

export function residentKib(pid) {
  return Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]);
}

// Samples until `stop()`; `lags` (answer times in ms) and `resident` (KiB) grow meanwhile.
export async function sampleClient(browser, pid) {
  const resident = [];
  const sampler = await sampleEventLoop(browser, { interval: SAMPLE_MS, onSample: () => resident.push(residentKib(pid)) });
  return { lags: sampler.lags, resident, stop: () => sampler.stop() };
}
