// The memory of the client's process tree (the sum of its processes' PSS, and how many renderers
// run) on a server page alone and on one holding BENCH_SITES (default 6) frames of other sites
// (loopback addresses 127.0.0.2 …, each a site of its own, each frame a small page), both read
// 3 s after the page and its frames have loaded, the remote-debugging client detached. The
// difference is what the frames cost: with site isolation, a renderer per site. Run through
// site_isolation.sh, inside the test environment.
import fs from 'node:fs';
import { startFakeServer, sleep, descendants } from '../../tests/support/cdp/index.mjs';
import { startOnServer } from './common.mjs';

const sites = Number(process.env.BENCH_SITES ?? 6);
const SETTLE_MS = 3000;
const mib = (kib) => (kib / 1024).toFixed(1);
const html = (body) => `<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head><body>${body}</body></html>`;

function pssKib(pid) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m)[1]);
  } catch {
    return 0;
  }
}

function tree(pid) {
  const procs = descendants(pid);
  return {
    kib: [pid, ...procs.map((p) => p.pid)].reduce((sum, p) => sum + pssKib(p), 0),
    renderers: procs.filter((p) => p.type === 'renderer').length,
  };
}

const srv = await startFakeServer({ https: false });
const others = [];
for (let i = 0; i < sites; i++) others.push(await startFakeServer({ name: `site-${i}`, https: false, host: `127.0.0.${i + 2}` }));
const frame = html('<p>a frame of another site</p>');
for (const site of others) await site.route('/t/frame', { status: 200, content_type: 'text/html; charset=utf-8', body: frame });
const frames = others.map((site) => `<iframe src="${site.url}/t/frame"></iframe>`).join('');
await srv.route('/t/alone', { status: 200, content_type: 'text/html; charset=utf-8', body: html('<p>a server page</p>') });
await srv.route('/t/framing', { status: 200, content_type: 'text/html; charset=utf-8', body: html(`<p>a server page</p>${frames}`) });

const { client, browser, page } = await startOnServer(srv);
try {
  const figures = [];
  for (const [label, pathname] of [['alone', '/t/alone'], [`with ${sites} frames of other sites`, '/t/framing']]) {
    // The load event waits for the frames as well.
    await page.goto(`${srv.url}${pathname}`, { waitUntil: 'load', timeout: 30_000 });
    await sleep(SETTLE_MS);
    figures.push([label, tree(client.pid)]);
  }
  await browser.close();
  await sleep(SETTLE_MS);
  const detached = tree(client.pid);
  console.log(`client: ${client.err.split('\n').find((l) => /^rendering/.test(l)) ?? ''}`);
  for (const [label, { kib, renderers }] of figures)
    console.log(`server page ${label}: process tree PSS ${mib(kib)} MiB, ${renderers} renderer(s)`);
  const [[, alone], [, framed]] = figures;
  console.log(`the frames cost ${mib(framed.kib - alone.kib)} MiB, ${mib((framed.kib - alone.kib) / sites)} MiB per site` +
    ` (${framed.renderers - alone.renderers} more renderers); with the frames, debugging client detached: ${mib(detached.kib)} MiB`);
} finally {
  await client.stop();
  await srv.stop();
  for (const site of others) await site.stop();
}
