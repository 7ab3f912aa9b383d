// The test environment from the outside: every service it starts is gone when the command ends,
// whether the command passes, fails, leaves a process behind or the environment is told to stop;
// --net gives a namespace with only loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SOURCE_DIR, poll } from '../../support/cdp/index.mjs';

const ENV_PY = path.join(SOURCE_DIR, 'tests', 'support', 'e2e_env.py');
// Inside the environment: list what carries this run's mark, as {pid: command line}.
const LIST_MARKED = `import json, os, sys; sys.path.insert(0, ${JSON.stringify(path.join(SOURCE_DIR, 'tests', 'support'))}); import e2e_env; print(json.dumps(e2e_env.marked_processes(os.environ["TAVRIX_E2E_RUN"])))`;

function runEnv(args, { onStart } = {}) {
  return new Promise((resolve) => {
    const p = spawn('python3', [ENV_PY, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    onStart?.(p);
    p.on('exit', (code, signal) => resolve({ code, signal, out, err }));
  });
}

// A killed orphan may stay a zombie until init reaps it; a zombie runs nothing and holds nothing.
function alive(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').pop()[0] !== 'Z';
  } catch {
    return false;
  }
}
const scratch = () => fs.mkdtempSync(path.join(os.tmpdir(), 'teardown-test-'));

test('a passing run stops every service and removes its folder', async () => {
  const dir = scratch();
  const r = await runEnv(['--tray', '--', 'bash', '-c', `echo "$TAVRIX_E2E_DIR" > ${dir}/root; python3 -c '${LIST_MARKED}' > ${dir}/procs`]);
  assert.equal(r.code, 0, r.err);
  const procs = JSON.parse(fs.readFileSync(`${dir}/procs`, 'utf8'));
  const commands = Object.values(procs).join('\n');
  for (const name of ['Xvfb', 'openbox', 'trayer', 'dbus-daemon', 'pulseaudio']) assert.match(commands, new RegExp(name), commands);
  for (const pid of Object.keys(procs).map(Number)) assert.ok(!alive(pid), `pid ${pid} (${procs[pid]}) still alive`);
  assert.ok(!fs.existsSync(fs.readFileSync(`${dir}/root`, 'utf8').trim()), 'temporary folder removed');
  fs.rmSync(dir, { recursive: true });
});

// The process left behind is found through the process tree, not only by the mark in its
// environment: a process caught in the middle of exec shows an empty environment, which to the
// check is the same as one whose mark was taken away.
for (const [what, launch] of [
  ['carrying the mark', 'setsid sleep 1000'],
  ['without the mark', 'env -u TAVRIX_E2E_RUN setsid sleep 1000'],
]) {
  test(`a process the command leaves behind is killed and fails the run (${what})`, async () => {
    const dir = scratch();
    const r = await runEnv(['--no-x', '--no-pulse', '--', 'bash', '-c', `${launch} </dev/null >/dev/null 2>&1 & echo $! > ${dir}/pid`]);
    assert.equal(r.code, 1, r.err);
    assert.match(r.err, /processes left running after the test \(killed\):\n.*sleep 1000/);
    assert.ok(!alive(Number(fs.readFileSync(`${dir}/pid`, 'utf8'))));
    fs.rmSync(dir, { recursive: true });
  });
}

test('a failing command keeps its status and its folder for inspection', async () => {
  const r = await runEnv(['--no-x', '--no-pulse', '--', 'bash', '-c', 'exit 3']);
  assert.equal(r.code, 3);
  const kept = r.err.match(/kept (\S+) for inspection/);
  assert.ok(kept, r.err);
  assert.ok(fs.existsSync(path.join(kept[1], 'logs', 'dbus.log')));
  fs.rmSync(kept[1], { recursive: true });
});

test('stopping the environment mid-run stops the command and the services', async () => {
  const dir = scratch();
  const listed = path.join(dir, 'procs');
  const r = await runEnv(['--no-wm', '--', 'bash', '-c', `python3 -c '${LIST_MARKED}' > ${listed}.tmp && mv ${listed}.tmp ${listed}; sleep 1000`], {
    onStart: (p) => poll('the command to start', () => fs.existsSync(listed), { timeout: 30_000 }).then(() => p.kill('SIGTERM')),
  });
  assert.equal(r.code, 143, r.err);
  const procs = JSON.parse(fs.readFileSync(listed, 'utf8'));
  assert.ok(Object.values(procs).some((c) => c.includes('sleep 1000')), JSON.stringify(procs));
  for (const pid of Object.keys(procs).map(Number)) assert.ok(!alive(pid), `pid ${pid} (${procs[pid]}) still alive`);
  const kept = r.err.match(/kept (\S+) for inspection/);
  if (kept) fs.rmSync(kept[1], { recursive: true });
  fs.rmSync(dir, { recursive: true });
});

test('--net runs everything in a namespace with only loopback', async () => {
  const r = await runEnv(['--net', '--no-x', '--', 'bash', '-c', 'ip -o link; echo; ip -o addr; pactl info >/dev/null && echo pulse-ok']);
  assert.equal(r.code, 0, r.err);
  const [links] = r.out.split('\n\n');
  const names = links.trim().split('\n').map((l) => l.split(': ')[1]);
  assert.deepEqual(names, ['lo']);
  assert.match(links, /<LOOPBACK,UP,LOWER_UP>/);
  assert.match(r.out, /inet 127\.0\.0\.1\/8/);
  assert.match(r.out, /pulse-ok/);
});
