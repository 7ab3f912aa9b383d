// The recording desktop services: real D-Bus clients (gdbus) reach the notification server and the
// file manager stand-ins on the environment's bus, and xdg-open on PATH only records.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import {
  startDesktopServices, openedWithXdgOpen, recordedStarts, recordingProgram, settledStarts, run, testEnv,
} from '../../support/cdp/index.mjs';

let services;
before(async () => { services = await startDesktopServices(); });
after(async () => { await services?.stop(); });

const gdbus = (dest, objectPath, method, ...args) =>
  run('gdbus', ['call', '--session', '--dest', dest, '--object-path', objectPath, '--method', method, ...args]);

test('notifications are recorded with title, body and hints', async () => {
  const r = await gdbus('org.freedesktop.Notifications', '/org/freedesktop/Notifications', 'org.freedesktop.Notifications.Notify',
    'tavrix', '0', '', 'Новое сообщение', 'Текст <b>письма</b>', '[]', "{'urgency': <byte 1>}", '5000');
  assert.match(r.stdout, /^\(uint32 1,\)/);
  const [n] = await services.waitFor('notifications', 'Notify');
  assert.equal(n.summary, 'Новое сообщение');
  assert.equal(n.body, 'Текст <b>письма</b>');
  assert.equal(n.hints.urgency, 1);
  const info = await gdbus('org.freedesktop.Notifications', '/org/freedesktop/Notifications', 'org.freedesktop.Notifications.GetServerInformation');
  assert.match(info.stdout, /tavrix-e2e-notifications/);
});

test('the file manager records the items it was asked to show', async () => {
  await gdbus('org.freedesktop.FileManager1', '/org/freedesktop/FileManager1', 'org.freedesktop.FileManager1.ShowItems',
    "['file:///tmp/a%20b.txt']", "''");
  const [c] = await services.waitFor('fileManager', 'ShowItems');
  assert.deepEqual(c.uris, ['file:///tmp/a%20b.txt']);
});

test('xdg-open records and opens nothing', async () => {
  assert.deepEqual(openedWithXdgOpen(), []);
  await run('xdg-open', ['https://example.invalid/путь?q=1']);
  await run('xdg-open', ['/tmp/some folder']);
  assert.deepEqual(openedWithXdgOpen().map((o) => o.args), [['https://example.invalid/путь?q=1'], ['/tmp/some folder']]);
});

test('a copy of the recorder records its own starts, and settledStarts waits for a recorder still running', async () => {
  const program = recordingProgram(path.join(testEnv().tmp, 'some-program'));
  await run(program, ['--flag', 'value']);
  assert.deepEqual(recordedStarts('some-program').map((o) => [o.args, o.program]), [[['--flag', 'value'], program]]);
  const before = openedWithXdgOpen().length;
  // A recorder that is slow to record: the interpreter holds it for a while before it runs.
  const xdgOpen = (await run('sh', ['-c', 'command -v xdg-open'])).stdout.trim();
  const slow = spawn('python3', ['-c', 'import runpy, sys, time; time.sleep(1.5); sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name="__main__")',
    xdgOpen, 'https://example.invalid/slow'], { stdio: 'ignore' });
  const ended = new Promise((resolve) => slow.on('exit', resolve));
  try {
    // Up as a process, not yet recorded.
    await new Promise((resolve) => slow.on('spawn', resolve));
    assert.equal(openedWithXdgOpen().length, before);
    const seen = await settledStarts();
    assert.deepEqual(seen.slice(before).map((o) => o.args), [['https://example.invalid/slow']]);
  } finally {
    slow.kill();
    await ended;
  }
});
