// Without $XDG_RUNTIME_DIR the single-instance socket lives in a private folder of the user's data
// home. Another local user who listens first on the old predictable name in the temporary folder
// gets nothing, and the client does not hand over to it. Starts made at the same instant run one
// client: the others hand over to it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  startClient, startWebEngineProgram, clientBinary, testEnv, waitForWindow, requestClose, poll, run,
} from '../../support/cdp/index.mjs';
import { saveServerAddress, mainWindows, mainMapped } from './common.mjs';

const NO_RUNTIME_DIR = { env: { XDG_RUNTIME_DIR: undefined } };
let squatter, client;
const contacts = [];

before(async () => {
  const name = `com.tavrix.desktop-${process.getuid()}.sock`;
  squatter = net.createServer((socket) => {
    contacts.push(socket.remoteAddress ?? 'a client');
    socket.on('data', () => socket.write('ok\n'));
  });
  await new Promise((resolve, reject) => squatter.once('error', reject).listen(path.join(testEnv().tmp, name), resolve));
  saveServerAddress('https://127.0.0.1:9');
});
after(async () => {
  await client?.stop();
  squatter?.close();
});

test('the client comes up and ignores a socket in the temporary folder', async () => {
  client = await startClient(NO_RUNTIME_DIR);
  await waitForWindow({ pid: client.pid, name: '^Orvane$' });
  assert.deepEqual(contacts, []);
  const dir = path.join(testEnv().dataHome, 'com.tavrix.desktop', 'instance');
  assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
  const name = `com.tavrix.desktop-${process.getuid()}`;
  assert.deepEqual(fs.readdirSync(dir).sort(), [`${name}.lock`, `${name}.sock`, `${name}.socket-path`]);
  assert.ok(fs.statSync(path.join(dir, `${name}.sock`)).isSocket(), 'the listening socket');
  assert.equal(fs.readFileSync(path.join(dir, `${name}.socket-path`), 'utf8'), `${path.join(dir, `${name}.sock`)}\n`);
  assert.equal(fs.statSync(path.join(dir, `${name}.lock`)).mode & 0o777, 0o600);
});

test('a second start finds the running client there and hands over to it', async () => {
  const second = await startClient({ ...NO_RUNTIME_DIR, waitForCdp: false });
  assert.deepEqual(await second.waitForExit(20_000), { code: 0, signal: null });
  assert.equal(client.running, true);
  assert.deepEqual(contacts, []);
});

test('the socket of a killed client is in the way of no later start: the next one runs, and a start after it hands over', async () => {
  await client?.stop();
  const socket = path.join(process.env.XDG_RUNTIME_DIR, `com.tavrix.desktop-${process.getuid()}.sock`);
  client = await startClient();
  await waitForWindow({ pid: client.pid, name: '^Orvane$' });
  client.signalGroup('SIGKILL');
  await client.exited;
  assert.ok(fs.statSync(socket).isSocket(), 'the killed client left its socket');
  client = await startClient();
  await waitForWindow({ pid: client.pid, name: '^Orvane$' });
  const after = await startClient({ waitForCdp: false });
  assert.deepEqual(await after.waitForExit(20_000), { code: 0, signal: null }, after.tail());
  assert.equal(client.running, true);
});

// `count` starts of the client that wait at a gate (a FIFO each one reads until it ends) and exec
// the client together once all of them wait there.
async function startTogether(count, gateDir) {
  const gate = path.join(gateDir, 'gate');
  fs.rmSync(gate, { force: true });
  await run('mkfifo', [gate]);
  // The one writer: while it is open every reader waits, and its closing ends them all at once.
  const writer = fs.openSync(gate, fs.constants.O_RDWR);
  const starts = [];
  try {
    for (let i = 0; i < count; i++) {
      starts.push(await startWebEngineProgram('/bin/sh', ['-c', 'read go < "$1"; exec "$0"', clientBinary(), gate],
        { name: 'tavrix_desktop', waitForCdp: false }));
    }
    const atGate = (pid) => { try { return fs.readlinkSync(`/proc/${pid}/fd/0`) === gate; } catch { return false; } };
    await poll('every start waiting at the gate', () => starts.every((s) => atGate(s.pid)), { timeout: 30_000, interval: 20 });
  } finally {
    fs.closeSync(writer);
  }
  return starts;
}

test('8 starts at the same instant, 20 times: one client runs, the other starts hand over to it and end with 0', async () => {
  await client?.stop();
  client = null;
  const gateDir = fs.mkdtempSync(path.join(testEnv().tmp, 'gate-'));
  try {
    for (let round = 1; round <= 20; round++) {
      const starts = await startTogether(8, gateDir);
      try {
        // Settled: every start has ended or shows a main window of its own.
        await poll(`round ${round}: every start ended or runs a window`, async () => {
          for (const s of starts) if (s.running && (await mainWindows(s.pid)).length === 0) return false;
          return true;
        }, { timeout: 60_000, interval: 100 });
        const running = starts.filter((s) => s.running);
        assert.equal(running.length, 1, `round ${round}: ${running.length} clients run`);
        for (const s of starts.filter((other) => !other.running))
          assert.deepEqual(s.exitInfo, { code: 0, signal: null }, `round ${round}: pid ${s.pid}\n${s.tail()}`);
        // The one that runs is the one that takes second starts: a further start brings its
        // hidden window back.
        const [winner] = running;
        await requestClose(await waitForWindow({ pid: winner.pid, name: '^Orvane$' }));
        await poll(`round ${round}: the window hidden`, async () => !(await mainMapped(winner.pid)), { timeout: 10_000 });
        const later = await startClient({ waitForCdp: false });
        assert.deepEqual(await later.waitForExit(20_000), { code: 0, signal: null }, `round ${round}: the later start\n${later.tail()}`);
        await poll(`round ${round}: the window shown again`, () => mainMapped(winner.pid), { timeout: 10_000 });
        assert.equal(winner.running, true);
      } finally {
        await Promise.all(starts.map((s) => s.stop()));
      }
    }
  } finally {
    fs.rmSync(gateDir, { recursive: true, force: true });
  }
});
