// The client's process tree: the audio service, which the configuration runs without its sandbox,
// lives in the client's own process, and the microphone still opens through it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { freePort } from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain, waitForOffline } from './common.mjs';

let client;
after(async () => { await client?.stop(); });

// {pid, type} of every descendant; type is the web engine's --type (and utility sub-type).
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* ended meanwhile */ }
  }
  const out = [];
  const queue = [pid];
  while (queue.length) {
    for (const child of children.get(queue.shift()) ?? []) {
      queue.push(child);
      const cmd = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').replaceAll('\0', ' ');
      const type = cmd.match(/--type=(\S+)/)?.[1] ?? '?';
      const sub = cmd.match(/--utility-sub-type=(\S+)/)?.[1];
      out.push({ pid: child, type: sub ? `${type} ${sub}` : type });
    }
  }
  return out;
}

test('the microphone opens from the page with no audio service process of its own', async () => {
  saveServerAddress(`http://127.0.0.1:${await freePort()}`);
  let page;
  ({ client, page } = await startMain());
  await waitForOffline(page, { timeout: 20_000 });
  const tracks = await page.evaluate(async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const states = stream.getAudioTracks().map((t) => [t.readyState, t.label]);
    stream.getTracks().forEach((t) => t.stop());
    return states;
  });
  assert.equal(tracks.length, 1);
  assert.equal(tracks[0][0], 'live');
  const types = descendants(client.pid).map((p) => p.type);
  assert.ok(types.includes('renderer'), types.join(', '));
  assert.deepEqual(types.filter((t) => /audio/i.test(t)), [], types.join(', '));
});
