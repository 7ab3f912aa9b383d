// launch_rustdesk_support through the real client: a page of the program calls the command over
// the page API, the client finds the fake RustDesk beside its own executable and answers the
// session record. The client runs from a hard link in this test's folder, so "beside the client"
// is a folder of the test's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  clientBinary, startWebEngineProgram, findPage, waitFor, invoke, testEnv, poll, descendants,
} from '../../support/cdp/index.mjs';

const env = testEnv();
const app = path.join(env.dir, 'app');
const state = path.join(env.dir, 'rustdesk-state');
// A name of this run's own, so that no other test's RustDesk stop reaches this one's.
const name = `rustdesk-route${process.pid}`;
const found = path.join(app, 'rustdesk', name);
const installed = path.join(env.home, '.local', 'bin', 'rustdesk');
let client, page;

function placeFake(where, conf) {
  fs.mkdirSync(path.dirname(where), { recursive: true });
  fs.copyFileSync(process.env.FAKE_RUSTDESK_BIN, where);
  fs.chmodSync(where, 0o755);
  if (conf) fs.writeFileSync(`${where}.conf`, conf);
}

// Every start of a fake, as it recorded itself: {pid, executable, args}.
function fakeRuns() {
  return fs.readdirSync(state).filter((f) => f.startsWith('run-')).map((f) => {
    const [executable, ...args] = fs.readFileSync(path.join(state, f), 'utf8').split('\0').slice(0, -1);
    return { pid: Number(f.slice(4)), executable, args };
  });
}

// What a fake was started with, as it recorded: {number: what it refers to}.
function startedDescriptors(pid) {
  const lines = fs.readFileSync(path.join(state, `fds-${pid}`), 'utf8').split('\n').filter(Boolean);
  return Object.fromEntries(lines.map((l) => [l.slice(0, l.indexOf(' ')), l.slice(l.indexOf(' ') + 1)]));
}

// Whether the process runs (one that has ended and waits to be reaped does not).
const alive = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !['Z', 'X'].includes(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch {
    return false;
  }
};

before(async () => {
  fs.mkdirSync(app, { recursive: true });
  fs.mkdirSync(state, { recursive: true });
  fs.linkSync(clientBinary(), path.join(app, 'tavrix_desktop'));
  placeFake(found);
  placeFake(installed, 'id-stdout=skip waiting\\nID: 123 456 789\\n\n');
  client = await startWebEngineProgram(path.join(app, 'tavrix_desktop'), [], {
    name: 'tavrix_desktop', env: { FAKE_RUSTDESK_STATE: state },
  });
  const browser = await client.connect();
  page = await findPage(browser, 'offline.html');
  await waitFor(page, () => document.readyState === 'complete');
});

after(async () => {
  // The RustDesk processes a session starts outlive it, holding the client's standard streams;
  // these are ours, ended by PID before the client so that its streams can close.
  for (const run of fs.existsSync(state) ? fakeRuns() : []) {
    try { process.kill(run.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  await client?.stop();
});

test('host mode answers the installed copy\'s ID and writes the two options', async () => {
  const r = await invoke(page, 'launch_rustdesk_support', { mode: ' Host ', remoteId: null });
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(Object.keys(r.value), ['mode', 'executable', 'id', 'password']);
  assert.deepEqual(r.value, { mode: 'host', executable: found, id: '123456789', password: null });
  assert.equal(fs.readFileSync(path.join(env.configHome, 'rustdesk', 'RustDesk2.toml'), 'utf8'),
    "approve-mode = 'click'\nverification-method = 'use-permanent-password'\n");
  // The answer comes once RustDesk is started, not once the started program has recorded itself.
  await poll('the found RustDesk to record its start',
    () => fakeRuns().some((run) => run.executable === found && run.args.length === 0), { timeout: 10_000 });
});

test('viewer mode without an ID restarts RustDesk and answers at once', async () => {
  const before = fakeRuns().filter((run) => run.args.length === 0).length;
  const r = await invoke(page, 'launch_rustdesk_support', { mode: 'viewer' });
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(r.value, { mode: 'viewer', executable: found, id: null, password: null });
  const deadline = Date.now() + 5000;
  while (fakeRuns().filter((run) => run.args.length === 0).length === before && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(fakeRuns().filter((run) => run.args.length === 0).length, before + 1);
});

test('RustDesk\'s window, its ID query and its connection each get the client\'s standard streams and no other descriptor', async () => {
  const r = await invoke(page, 'launch_rustdesk_support', { mode: 'viewer', remoteId: ' 123456789 ' });
  assert.equal(r.ok, true, r.error);
  const connect = await poll('the connection to record its start',
    () => fakeRuns().find((run) => run.args[0] === '--connect'), { timeout: 10_000 });
  assert.deepEqual(connect.args, ['--connect', '123456789']);
  const starts = [
    ['the window', (run) => run.executable === found && run.args.length === 0],
    ['the ID query', (run) => run.executable === installed && run.args[0] === '--get-id'],
    ['the connection', (run) => run.executable === found && run.args[0] === '--connect'],
  ];
  for (const [what, matches] of starts) {
    const runs = fakeRuns().filter(matches);
    assert.ok(runs.length > 0, `${what} was started`);
    for (const run of runs) {
      const fds = startedDescriptors(run.pid);
      assert.deepEqual(Object.keys(fds), ['0', '1', '2'], `${what} (pid ${run.pid}) got ${JSON.stringify(fds)}`);
    }
  }
});

test('the launcher\'s own failure text reaches the page unchanged', async () => {
  fs.rmSync(found);
  const r = await invoke(page, 'launch_rustdesk_support', { mode: 'viewer', remoteId: '123456789' });
  assert.deepEqual(r, {
    ok: false,
    error: 'RustDesk executable not found. Put rustdesk-host=... into resources/rustdesk/ before building the desktop app.',
  });
});

test('the client ends while RustDesk runs on: no process of its web engine stays', async () => {
  const windows = fakeRuns().filter((run) => run.executable === found && run.args.length === 0 && alive(run.pid));
  assert.ok(windows.length > 0, 'a RustDesk window runs');
  const engine = descendants(client.pid).filter((p) => p.type !== '?');
  assert.ok(engine.some((p) => p.type === 'zygote'), `the web engine runs: ${JSON.stringify(engine)}`);
  // The client alone is asked to end, as a desktop session's logout does; RustDesk shares its
  // process group and must not get the signal.
  process.kill(client.pid, 'SIGTERM');
  assert.deepEqual(await client.waitForExit(30_000), { code: 0, signal: null });
  const left = () => engine.filter((p) => alive(p.pid));
  await poll('the web engine\'s processes to end', () => left().length === 0, { timeout: 30_000 })
    .catch((e) => assert.fail(`${e.message}; left: ${JSON.stringify(left())}`));
  assert.ok(windows.every((run) => alive(run.pid)), 'RustDesk still runs');
});
