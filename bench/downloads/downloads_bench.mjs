// Saving large files from a server page in the real client: for each size (BENCH_SIZES_MIB,
// default "64 256 512"), the page makes the file's bytes and saves them through
// window.desktop.saveDownloadedFile, as the bytes themselves and, where the engine can make a text
// that long (about 512 Mi characters), as their Base64 text. Prints, per save:
//  - the time from the call to its answer, in the page;
//  - the peak memory of the client's main process (where the arguments arrive and the file is
//    decoded) above what it held before the save, in MiB and as a multiple of the file's size,
//    and the same for the page's renderer, which holds the page's own copy: the kernel's peak
//    resident size of each process (VmHWM), reset before each save;
//  - the slowest answer of desktop_app_info, called every 20 ms from the page during the save.
// Run through run.sh, inside the test environment.
import fs from 'node:fs';
import path from 'node:path';
import { startClient, startFakeServer, findPage, testEnv } from '../../tests/support/cdp/index.mjs';

const MIB = 1024 * 1024;
const sizes = (process.env.BENCH_SIZES_MIB ?? '64 256 512').split(/\s+/).filter(Boolean).map(Number);
// The engine's longest text, in characters.
const LONGEST_TEXT = 2 ** 29 - 24;

function children() {
  const table = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!table.has(ppid)) table.set(ppid, []);
      table.get(ppid).push(Number(entry));
    } catch { /* ended meanwhile */ }
  }
  return table;
}

// The client's main process and its renderers (the web engine's processes of --type=renderer).
function processes(pid) {
  const table = children();
  const out = { main: pid, renderers: [] };
  const queue = [pid];
  while (queue.length) {
    for (const c of table.get(queue.shift()) ?? []) {
      queue.push(c);
      try {
        if (fs.readFileSync(`/proc/${c}/cmdline`, 'utf8').includes('--type=renderer')) out.renderers.push(c);
      } catch { /* ended meanwhile */ }
    }
  }
  return out;
}

const status = (pid, key) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))[1]);
// Writing 5 to clear_refs sets the peak resident size back to the present one.
const resetPeak = (pid) => fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');

async function save(page, procs, size, mode) {
  const all = [procs.main, ...procs.renderers];
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
  const before = new Map(all.map((pid) => [pid, status(pid, 'VmRSS')]));
  all.forEach(resetPeak);
  const result = await page.evaluate(async ([n, asText]) => {
    const core = window.__TAVRIX__.core;
    let slowest = 0;
    let probing = true;
    const probe = (async () => {
      while (probing) {
        const t0 = performance.now();
        await core.invoke('desktop_app_info');
        slowest = Math.max(slowest, performance.now() - t0);
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    const t0 = performance.now();
    const saved = await window.desktop.saveDownloadedFile(`bench-${n}.bin`, asText ? window.benchText : window.benchBytes);
    const ms = performance.now() - t0;
    probing = false;
    await probe;
    return { ms, slowest, path: saved.path };
  }, [size, mode === 'text']);
  const peak = (pid) => (status(pid, 'VmHWM') - before.get(pid)) / 1024;
  const rendererPeak = Math.max(...procs.renderers.map(peak));
  const written = fs.statSync(result.path).size;
  fs.rmSync(result.path);
  if (written !== size) throw new Error(`saved ${written} bytes instead of ${size}`);
  return { ms: result.ms, mainMib: peak(procs.main), rendererMib: rendererPeak, slowest: result.slowest };
}

const server = await startFakeServer({});
const configDir = path.join(testEnv().configHome, 'com.tavrix.desktop');
fs.mkdirSync(configDir, { recursive: true });
fs.writeFileSync(path.join(configDir, 'server.json'), JSON.stringify({ baseUrl: server.httpsUrl }));
const client = await startClient({ timeout: 60_000 });
try {
  const browser = await client.connect();
  const page = await findPage(browser, '/login', { timeout: 30_000 });
  const procs = processes(client.pid);
  console.log(`client ${client.pid}, renderers ${procs.renderers.join(' ')}`);
  console.log('size MiB  given as  time s  main peak MiB (× file)  renderer peak MiB (× file)  slowest desktop_app_info ms');
  for (const mib of sizes) {
    const size = mib * MIB;
    // Pseudo-random bytes, so that nothing on the way can shorten them.
    await page.evaluate((n) => {
      window.benchText = null;
      const bytes = new Uint8Array(n);
      const words = new Uint32Array(bytes.buffer, 0, n >> 2);
      let x = 2463534242;
      for (let i = 0; i < words.length; i++) {
        x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
        words[i] = x;
      }
      window.benchBytes = bytes;
    }, size);
    const modes = ['bytes'];
    if (Math.ceil(size / 3) * 4 <= LONGEST_TEXT) modes.push('text');
    for (const mode of modes) {
      if (mode === 'text') {
        await page.evaluate(() => {
          const b = window.benchBytes;
          let text = '';
          for (let i = 0; i < b.length; i += 3 * 65536) {
            let part = '';
            const sub = b.subarray(i, i + 3 * 65536);
            for (let k = 0; k < sub.length; k += 0x8000) part += String.fromCharCode.apply(null, sub.subarray(k, k + 0x8000));
            text += btoa(part);
          }
          window.benchText = text;
        });
      }
      const r = await save(page, procs, size, mode);
      console.log(`${String(mib).padStart(8)}  ${mode.padEnd(8)}  ${(r.ms / 1000).toFixed(2).padStart(6)}  ` +
        `${r.mainMib.toFixed(0).padStart(13)} (${(r.mainMib / mib).toFixed(2)})  ` +
        `${r.rendererMib.toFixed(0).padStart(17)} (${(r.rendererMib / mib).toFixed(2)})  ${r.slowest.toFixed(0).padStart(8)}`);
      await page.evaluate(() => { window.benchText = null; });
    }
    if (!modes.includes('text')) console.log(`${String(mib).padStart(8)}  text      (no page can hold its Base64 as one text: above ${LONGEST_TEXT} characters)`);
    await page.evaluate(() => { window.benchBytes = null; });
  }
  await browser.close();
  client.browser = null;
} finally {
  await client.stop();
  await server.stop();
}
