// The claim of the running client is one lock per user in the data home, whatever
// $XDG_RUNTIME_DIR a start sees (a terminal's, an ssh login's, a service's differ from the
// desktop's): a start finds the running client from there and hands over to it. A start that
// cannot take the lock while nobody listens does not run as a second client, and a lock path that
// holds anything but a file of the user is refused.
import { test, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  startClient, testEnv, waitForWindow, mapState, requestClose, poll, run,
} from '../../support/cdp/index.mjs';
import { saveServerAddress, mainMapped } from './common.mjs';

const NAME = `com.tavrix.desktop-${process.getuid()}`;
const instanceDir = () => path.join(testEnv().dataHome, 'com.tavrix.desktop', 'instance');
const lockPath = () => path.join(instanceDir(), `${NAME}.lock`);
const keptPath = () => path.join(instanceDir(), `${NAME}.socket-path`);
const refusal = (text) => `error while running the application: plugin single-instance: single instance lock: ${text}`;

saveServerAddress('https://127.0.0.1:9');
let client;
// A client a failed test left running would hold the lock for the next.
beforeEach(async () => {
  await client?.stop();
  client = null;
});
after(async () => { await client?.stop(); });

// A start that must end by itself, with `code`; its output stays for the checks that follow.
async function startEnding(code, { env, what = '' } = {}) {
  const start = await startClient({ env, waitForCdp: false });
  try {
    assert.deepEqual(await start.waitForExit(90_000), { code, signal: null }, `${what}\n${start.tail()}`);
  } finally {
    await start.stop();
  }
  return start;
}

// A folder of exactly `mode` in the test's temporary folder.
function folder(mode) {
  const dir = fs.mkdtempSync(path.join(testEnv().tmp, 'runtime-'));
  fs.chmodSync(dir, mode);
  return dir;
}

// A start that must hand over to `running`: its window, hidden first, is shown again by it, and
// the start ends with 0.
async function handsOver(running, env, what) {
  await requestClose(await waitForWindow({ pid: running.pid, name: '^Orvane$' }));
  await poll(`${what}: the window hidden`, async () => !(await mainMapped(running.pid)), { timeout: 10_000 });
  await startEnding(0, { env, what });
  await poll(`${what}: the window shown again`, () => mainMapped(running.pid), { timeout: 15_000 });
  assert.equal(running.running, true, what);
}

test('a start with another $XDG_RUNTIME_DIR than the running client, or none, hands over to it', async () => {
  const runtime = process.env.XDG_RUNTIME_DIR;
  client = await startClient();
  await waitForWindow({ pid: client.pid, name: '^Orvane$' });
  // The lock and the path of the socket it listens on, in the private folder of the data home.
  assert.equal(fs.lstatSync(instanceDir()).mode & 0o777, 0o700);
  assert.deepEqual(fs.readdirSync(instanceDir()).sort(), [`${NAME}.lock`, `${NAME}.socket-path`]);
  assert.equal(fs.readFileSync(keptPath(), 'utf8'), `${path.join(runtime, `${NAME}.sock`)}\n`);
  assert.equal(fs.statSync(keptPath()).mode & 0o777, 0o600);
  assert.equal(fs.existsSync(path.join(runtime, `${NAME}.lock`)), false, 'no lock of its own in the runtime folder');

  const cases = [
    ['no $XDG_RUNTIME_DIR', { XDG_RUNTIME_DIR: undefined }],
    ['a $XDG_RUNTIME_DIR that others may enter (0755)', { XDG_RUNTIME_DIR: folder(0o755) }],
    ['another private $XDG_RUNTIME_DIR', { XDG_RUNTIME_DIR: folder(0o700) }],
  ];
  for (const [what, env] of cases) await handsOver(client, env, what);

  // The other way round: a client without $XDG_RUNTIME_DIR listens in the lock's folder, and a
  // start with the private runtime folder finds it there.
  await client.stop();
  assert.equal(fs.existsSync(keptPath()), false, 'the path goes with the client that kept it');
  client = await startClient({ env: { XDG_RUNTIME_DIR: undefined } });
  await waitForWindow({ pid: client.pid, name: '^Orvane$' });
  assert.equal(fs.readFileSync(keptPath(), 'utf8'), `${path.join(instanceDir(), `${NAME}.sock`)}\n`);
  await handsOver(client, {}, 'the private runtime folder');
  await client.stop();
  client = null;
});

test('a start while the running client is stopped ends with 0, and the client acts on it once it runs again', async () => {
  client = await startClient();
  const window = await waitForWindow({ pid: client.pid, name: '^Orvane$' });
  await requestClose(window);
  await poll('the window hidden', async () => !(await mainMapped(client.pid)), { timeout: 10_000 });
  process.kill(client.pid, 'SIGSTOP');
  try {
    await startEnding(0);
    assert.equal(await mapState(window), 'IsUnMapped', 'nothing shown while the client is stopped');
  } finally {
    process.kill(client.pid, 'SIGCONT');
  }
  await poll('the window shown once the client runs again', () => mainMapped(client.pid), { timeout: 15_000 });
  await client.stop();
  client = null;
});

// The lock held by another process (here flock(1)) that never listens, as a start that was
// stopped before it listened would.
test('a start that cannot take the lock while nobody listens ends with 101 and says so', async () => {
  fs.mkdirSync(instanceDir(), { recursive: true, mode: 0o700 });
  const holder = spawn('flock', ['--exclusive', '--nonblock', lockPath(), 'sh', '-c', 'echo held; exec cat'], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    await new Promise((resolve, reject) => {
      holder.once('exit', (code) => reject(new Error(`flock ended with ${code}`)));
      holder.stdout.once('data', resolve);
    });
    const start = await startEnding(101);
    assert.ok(start.err.includes(`${refusal(`another start of the client holds ${lockPath()} and takes no second starts`)}\n`), start.tail());
    assert.equal(holder.exitCode, null, 'the holder still holds the lock');
  } finally {
    holder.stdin.end();
    if (holder.exitCode === null && holder.signalCode === null) await new Promise((resolve) => holder.once('exit', resolve));
  }
});

test('a lock path that holds a folder, a FIFO, a link or a file of another user is refused', async (t) => {
  const elsewhere = path.join(testEnv().tmp, 'elsewhere');
  const cases = [
    ['a folder', () => fs.mkdirSync(lockPath())],
    ['a FIFO', () => run('mkfifo', [lockPath()])],
    ['a link to a file of the user', () => {
      fs.writeFileSync(elsewhere, 'kept');
      fs.symlinkSync(elsewhere, lockPath());
    }],
    ['a link to nothing', () => fs.symlinkSync(elsewhere, lockPath())],
  ];
  if (process.getuid() === 0) {
    cases.push(['a file of another user', () => {
      fs.writeFileSync(lockPath(), '', { mode: 0o666 });
      fs.chownSync(lockPath(), 65534, 65534);
    }]);
  } else {
    t.diagnostic('a file of another user: giving a file to another user needs root');
  }
  for (const [what, plant] of cases) {
    await t.test(what, async () => {
      fs.mkdirSync(instanceDir(), { recursive: true, mode: 0o700 });
      fs.rmSync(lockPath(), { recursive: true, force: true });
      fs.rmSync(elsewhere, { force: true });
      await plant();
      const start = await startEnding(101);
      assert.ok(start.err.includes(`${refusal(`${lockPath()} is not a file of this user`)}\n`), start.tail());
      if (what === 'a link to a file of the user') assert.equal(fs.readFileSync(elsewhere, 'utf8'), 'kept');
      if (what === 'a link to nothing') assert.equal(fs.existsSync(elsewhere), false, 'nothing made where the link leads');
    });
  }
  fs.rmSync(lockPath(), { recursive: true, force: true });
});

test('a client that cannot keep its socket path beside the lock ends with 101 and says so', async () => {
  fs.mkdirSync(keptPath(), { recursive: true });
  try {
    const start = await startEnding(101);
    assert.ok(start.err.includes(`${refusal(`cannot write ${keptPath()}: Is a directory`)}\n`), start.tail());
  } finally {
    fs.rmSync(keptPath(), { recursive: true, force: true });
  }
});

test('a lock folder that is a link is refused, whatever $XDG_RUNTIME_DIR is', async () => {
  const target = fs.mkdtempSync(path.join(testEnv().tmp, 'linked-instance-'));
  fs.rmSync(instanceDir(), { recursive: true, force: true });
  fs.symlinkSync(target, instanceDir());
  try {
    const start = await startEnding(101);
    assert.ok(start.err.includes(`${refusal(`${instanceDir()} is not a private folder of this user`)}\n`), start.tail());
    assert.deepEqual(fs.readdirSync(target), []);
  } finally {
    fs.rmSync(instanceDir(), { force: true });
  }
});
