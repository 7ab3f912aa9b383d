// Quitting while tasks are stuck: a stalled update check (the server accepts and never answers)
// and a new address whose health check never answers. The quitting process stops listening for
// second starts before anything else, so a start right after "Выйти" comes up as the running
// instance, and the old process ends although its tasks do not. SIGTERM, SIGINT and SIGHUP take
// the same way out. A task deaf to the stop request (a call joining a server that never answers)
// gets three seconds, and the client ends without it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import {
  startClient, startWebEngineProgram, clientBinary, startFakeServer, waitForWindow, waitForUrl, findPage, invoke, poll,
} from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain, quitFromTray } from './common.mjs';

const SOCKET = path.join(process.env.XDG_RUNTIME_DIR ?? '', `com.tavrix.desktop-${process.getuid()}.sock`);

let srv, other, client, next;

before(async () => {
  srv = await startFakeServer();
  other = await startFakeServer({ name: 'other' });
  saveServerAddress(srv.httpsUrl);
  ({ client } = await startMain());
});
after(async () => {
  await client?.stop();
  await next?.stop();
  await srv?.stop();
  await other?.stop();
});

// The PIDs of the processes of group `pgid` that are still running.
function runningInGroup(pgid) {
  return fs.readdirSync('/proc').filter((pid) => {
    if (!/^\d+$/.test(pid)) return false;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const [state, , group] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      return state !== 'Z' && Number(group) === pgid;
    } catch {
      return false;  // ended meanwhile
    }
  });
}

// An update check and a health check of a new address, both hanging on their servers.
async function stickTasks(victim) {
  const browser = await victim.connect();
  const page = await findPage(browser, (u) => u.startsWith('http'));
  await waitForUrl(page, `${srv.httpsUrl}/login`, { timeout: 20_000 });
  await srv.route('/desktop/update/latest.json', { hang: true });
  await other.health('hang');
  await srv.clearRequests();
  await other.clearRequests();
  await page.evaluate((url) => { window.__TAVRIX__.core.invoke('desktop_set_server_url', { baseUrl: url }); }, other.httpsUrl);
  await page.evaluate(() => { window.__TAVRIX__.core.invoke('desktop_check_for_update'); });
  await srv.waitForRequests('/desktop/update/latest.json', { count: 1 });
  await other.waitForRequests('/healthz', { count: 1 });
}

// The signal goes to the client's own process only, as a session or service manager sends it.
function signal(victim, sig) {
  try {
    process.kill(victim.pid, sig);
  } catch (e) {
    if (e.code !== 'ESRCH') throw e;  // already gone
  }
}

test('"Выйти" with stuck tasks: a new start comes up and the old process ends with 0', async () => {
  await stickTasks(client);
  await quitFromTray(client);
  // Started at once: the old process may still be on its way out.
  next = await startClient();
  assert.equal(next.running, true);
  await waitForWindow({ pid: next.pid, name: '^Orvane$' });
  assert.deepEqual(await client.waitForExit(20_000), { code: 0, signal: null });

  // The new process is the running instance now: a further start hands over to it.
  const third = await startClient({ waitForCdp: false });
  assert.deepEqual(await third.waitForExit(20_000), { code: 0, signal: null });
  assert.equal(next.running, true);
});

test('SIGTERM with stuck tasks, sent twice: exit code 0, the socket is gone, a new start comes up', async () => {
  await next?.stop();
  ({ client } = await startMain());
  assert.ok(fs.statSync(SOCKET).isSocket(), `${SOCKET} is the listening socket`);
  await stickTasks(client);

  signal(client, 'SIGTERM');
  // On its way out: a second signal must neither hang it nor end it another way.
  await poll('the socket removed', () => !fs.existsSync(SOCKET) || !client.running, { timeout: 20_000 });
  signal(client, 'SIGTERM');
  assert.deepEqual(await client.waitForExit(20_000), { code: 0, signal: null });
  assert.equal(fs.existsSync(SOCKET), false);

  next = await startClient();
  await waitForWindow({ pid: next.pid, name: '^Orvane$' });
  assert.equal(next.running, true);
  assert.ok(fs.statSync(SOCKET).isSocket(), 'the new start listens');
});

test('SIGINT and SIGHUP end the client with exit code 0 and remove its socket', async () => {
  for (const sig of ['SIGINT', 'SIGHUP']) {
    await next?.stop();
    next = await startClient();
    await waitForWindow({ pid: next.pid, name: '^Orvane$' });
    assert.ok(fs.statSync(SOCKET).isSocket(), `${sig}: ${SOCKET} is the listening socket`);
    signal(next, sig);
    assert.deepEqual(await next.waitForExit(20_000), { code: 0, signal: null }, sig);
    assert.equal(fs.existsSync(SOCKET), false, sig);
  }
});

// What the kernel holds for a process's signals, read from /proc: the ignored, the caught and the
// pending ones (of the process and of its main thread), each as the set of signal names.
function signalState(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const names = (field) => {
    const mask = BigInt(`0x${status.match(new RegExp(`^${field}:\\s*([0-9a-f]+)$`, 'm'))[1]}`);
    return new Set(Object.entries(os.constants.signals)
      .filter(([, n]) => n < 32 && (mask >> BigInt(n - 1)) & 1n).map(([name]) => name));
  };
  return { ignored: names('SigIgn'), caught: names('SigCgt'), pending: new Set([...names('SigPnd'), ...names('ShdPnd')]) };
}

test('started with SIGHUP and SIGINT ignored, as nohup does: both leave it running, SIGTERM ends it with 0', async () => {
  await client?.stop();
  await next?.stop();
  // A shell's `trap ''` ignores the two signals and exec keeps that, as nohup and job control do.
  next = await startWebEngineProgram('/bin/sh', ['-c', 'trap "" HUP INT; exec "$0"', clientBinary()], { name: 'tavrix_desktop' });
  await waitForWindow({ pid: next.pid, name: '^Orvane$' });
  const browser = await next.connect();
  // The saved server's login page, where the window stays: its page API answers below.
  const page = await findPage(browser, (u) => u.startsWith('http'));
  await waitForUrl(page, `${srv.httpsUrl}/login`, { timeout: 20_000 });
  assert.equal((await invoke(page, 'desktop_app_info')).ok, true);
  // The window is up, so the quit handlers are in place: SIGTERM is caught, the inherited two stay
  // ignored and the kernel drops them as they are sent.
  let state = signalState(next.pid);
  assert.equal(state.caught.has('SIGTERM'), true, 'SIGTERM is caught');
  for (const sig of ['SIGHUP', 'SIGINT']) {
    assert.equal(state.ignored.has(sig), true, `${sig} stays ignored`);
    assert.equal(state.caught.has(sig), false, `${sig} has no handler`);
  }

  signal(next, 'SIGHUP');
  signal(next, 'SIGINT');
  // Ignored signals are discarded when sent: none is pending, and the client still answers a page.
  state = signalState(next.pid);
  assert.deepEqual([...state.pending].filter((s) => s === 'SIGHUP' || s === 'SIGINT'), []);
  assert.equal((await invoke(page, 'desktop_app_info')).ok, true);
  assert.equal(next.running, true);

  assert.ok(fs.statSync(SOCKET).isSocket(), 'still the listening instance');
  signal(next, 'SIGTERM');
  assert.deepEqual(await next.waitForExit(20_000), { code: 0, signal: null });
  assert.equal(fs.existsSync(SOCKET), false);
});

// Joining a call waits on the media server for as long as its own limits allow and does not look
// at a stop request: a server that takes the connection and never answers its upgrade keeps it
// waiting past the grace that quitting gives its tasks.
test('"Выйти" while a call joins a server that never answers: after 3 s the client ends anyway, exit code 0, nothing of it left', async () => {
  await next?.stop();
  ({ client } = await startMain());
  const browser = await client.connect();
  const page = await findPage(browser, (u) => u.startsWith('http'));
  await waitForUrl(page, `${srv.httpsUrl}/login`, { timeout: 20_000 });
  await other.route('/rtc', { hang: true });
  await other.clearRequests();
  await page.evaluate((url) => { window.__TAVRIX__.core.invoke('desktop_livekit_join', { payload: { url, token: 'token' } }); }, other.url);
  // The join holds the microphone and waits for the upgrade's answer.
  await other.waitForRequests('/rtc', { count: 1 });
  await quitFromTray(client);
  assert.deepEqual(await client.waitForExit(20_000), { code: 0, signal: null });
  assert.match(client.err, /^quitting while tasks are still running: they did not stop within 3 s$/m);
  // Its web engine processes share its process group; none of them runs on without it (an ended
  // one may wait as a zombie for the environment to reap it).
  await poll('the client\'s process group ended', () => runningInGroup(client.pid).length === 0, { timeout: 15_000 });
});
