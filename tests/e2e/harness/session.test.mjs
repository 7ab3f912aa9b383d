// The desktop session of the test environment answers: X with a window manager and a tray, the
// private D-Bus, the Downloads folder, and PulseAudio whose virtual microphones carry the tones
// they were made with, in the right channels, appearing and disappearing on demand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawn } from 'node:child_process';
import {
  testEnv, run, mics, sources, analyzeWav, findWindows, settledStarts,
} from '../../support/cdp/index.mjs';

const env = testEnv();

// Records `seconds` of a source's own sound with the source's own layout and analyses it. The
// length is counted in frames, not on the clock: on a loaded machine the recorder takes a while to
// connect, and a wall-clock span would then hold less sound than asked for. A source that stops
// delivering gives what it gave by the deadline, and the caller's length check says so.
async function record(source, { channels = 1, seconds = 1.2, channelMap } = {}) {
  const rate = 48000;
  const want = Math.round(seconds * rate) * channels * 2;
  const args = ['-d', source, '--raw', '--format=s16le', `--rate=${rate}`, `--channels=${channels}`, '--latency-msec=20'];
  if (channelMap) args.push(`--channel-map=${channelMap}`);
  const child = spawn('parec', args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const chunks = [];
  let have = 0;
  await new Promise((resolve) => {
    const deadline = setTimeout(resolve, Math.max(10, seconds * 10) * 1000);
    child.stdout.on('data', (c) => {
      chunks.push(c);
      have += c.length;
      if (have >= want) { clearTimeout(deadline); resolve(); }
    });
    child.on('exit', () => { clearTimeout(deadline); resolve(); });
  });
  child.kill('SIGKILL');
  const data = Buffer.concat(chunks).subarray(0, Math.min(have, want) - (Math.min(have, want) % (channels * 2)));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 2, 28);
  header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(data.length, 40);
  return analyzeWav(Buffer.concat([header, data]));
}

test('X display with openbox and trayer', async () => {
  assert.match(env.display, /^:\d+$/);
  await run('xdpyinfo');
  const wm = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']);
  assert.match(wm.stdout, /window id # 0x[0-9a-f]+/);
  const name = await run('xprop', ['-id', wm.stdout.match(/0x[0-9a-f]+/)[0], '_NET_WM_NAME']);
  assert.match(name.stdout, /Openbox/);
  assert.equal((await findWindows({ classname: 'trayer', visibleOnly: false })).length, 1);
});

test('private session bus and XDG folders', async () => {
  assert.ok(env.dbus.startsWith(`unix:path=${env.dir}/`), env.dbus);
  const r = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetId']);
  assert.match(r.stdout, /string "[0-9a-f]{32}"/);
  assert.ok(env.home.startsWith(env.dir));
  assert.equal((await run('xdg-user-dir', ['DOWNLOAD'])).stdout.trim(), env.downloads);
  assert.ok(fs.statSync(env.downloads).isDirectory());
});

// The environment planted a startable org.freedesktop.Notifications in the user's data folder
// before the bus started (CMakeLists.txt).
test('the session bus starts no service of the machine\'s or the user\'s folders', async () => {
  const r = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.Notifications',
    '/org/freedesktop/Notifications', 'org.freedesktop.Notifications.GetCapabilities'], { allowFailure: true });
  assert.match(r.stderr, /org\.freedesktop\.DBus\.Error\.ServiceUnknown/);
  const names = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.ListActivatableNames']);
  assert.deepEqual([...names.stdout.matchAll(/string "([^"]+)"/g)].map((m) => m[1]), ['org.freedesktop.DBus']);
  assert.deepEqual(await settledStarts('planted-notifications'), []);
});

test('virtual microphones carry their tones', async () => {
  const names = await sources();
  for (const n of ['mic_440', 'mic_880', 'burst_1000']) assert.ok(names.includes(n), `${n} in ${names}`);
  // Only the microphones themselves are plain sources; helpers are monitors of helper sinks.
  const plain = names.filter((n) => !n.endsWith('.monitor'));
  assert.deepEqual(plain.sort(), ['burst_1000', 'mic_440', 'mic_880']);
  const info = await run('pactl', ['info']);
  assert.match(info.stdout, /Default Source: mic_440/);

  for (const [name, hz] of [['mic_440', 440], ['mic_880', 880]]) {
    const w = await record(name);
    assert.equal(w.channels, 1);
    assert.equal(w.sampleRate, 48000);
    assert.ok(w.seconds > 0.8, `${name}: ${w.seconds} s recorded`);
    const [tone] = w.perChannel;
    assert.ok(Math.abs(tone.dominantHz - hz) < 5, `${name}: ${tone.dominantHz} Hz`);
    assert.ok(tone.toneRatio > 0.9 && tone.rms > 0.1, `${name}: ${JSON.stringify(tone)}`);
  }
  // The bare sine source delivers in bursts; give it time for one.
  const b = await record('burst_1000', { seconds: 3 });
  assert.ok(Math.abs(b.perChannel[0].dominantHz - 1000) < 5, `burst: ${b.perChannel[0].dominantHz}`);
});

test('a four-channel microphone keeps its tones in channel order', async () => {
  const freqs = [300, 500, 700, 900];
  await mics.addMulti('quad', freqs, { description: 'Four channel mic' });
  try {
    const w = await record('quad', { channels: 4, channelMap: 'front-left,front-right,rear-left,rear-right' });
    assert.equal(w.channels, 4);
    w.perChannel.forEach((t, i) => assert.ok(Math.abs(t.dominantHz - freqs[i]) < 5, `channel ${i}: ${t.dominantHz} Hz`));
    const listed = await run('pactl', ['list', 'sources']);
    assert.match(listed.stdout, /Name: quad\n\s+Description: Four channel mic/);
  } finally {
    await mics.remove('quad');
  }
});

test('microphones come and go during a test', async () => {
  await mics.add('late_660', 660, { description: 'Same name' });
  await mics.add('late_770', 770, { description: 'Same name' });
  let names = await sources();
  assert.ok(names.includes('late_660') && names.includes('late_770'));
  assert.deepEqual(Object.keys(await mics.list()).filter((n) => n.startsWith('late')), ['late_660', 'late_770']);
  const w = await record('late_770');
  assert.ok(Math.abs(w.perChannel[0].dominantHz - 770) < 5, `${w.perChannel[0].dominantHz}`);

  await mics.remove('late_660');
  names = await sources();
  assert.ok(!names.some((n) => n.startsWith('late_660')), `late_660 gone from ${names}`);
  assert.ok(names.includes('late_770'));
  await mics.setDefault('late_770');
  assert.match((await run('pactl', ['info'])).stdout, /Default Source: late_770/);
  await mics.remove('late_770');
  await assert.rejects(mics.remove('late_770'), /no microphone late_770/);
});
