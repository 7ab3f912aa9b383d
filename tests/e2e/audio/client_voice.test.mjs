// Voice messages through the real client: the program's own offline page drives the recorder's
// commands (and the audio-recorder plugin's) over the page API, against the session's PulseAudio
// microphones. The recording comes back as Base64 and must carry the microphone's 440 Hz tone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startClient, findPage, waitFor, invoke, analyzeWav, sleep, testEnv } from '../../support/cdp/index.mjs';

let client, browser, page;
const recordings = () => path.join(testEnv().dataHome, 'com.tavrix.desktop', 'audio-recordings');

async function ok(command, args) {
  const r = await invoke(page, command, args);
  assert.equal(r.ok, true, `${command}: ${r.error}`);
  return r.value;
}

before(async () => {
  client = await startClient();
  browser = await client.connect();
  page = await findPage(browser, 'offline.html');
  await waitFor(page, () => document.readyState === 'complete');
});
after(async () => { await client?.stop(); });

test('devices, diagnostics and the permission check see the session microphones', async () => {
  const list = await ok('desktop_voice_devices', {});
  const names = list.devices.map((d) => d.id);
  assert.ok(names.length >= 2, JSON.stringify(list));
  assert.equal(list.devices.filter((d) => d.isDefault).length, 1, JSON.stringify(list));
  const diagnostics = await ok('desktop_audio_diagnostics', {});
  assert.equal(diagnostics.probeOk, true, JSON.stringify(diagnostics));
  assert.equal(diagnostics.probeError, null);
  assert.deepEqual(await ok('desktop_voice_check_permission', {}), { granted: true, canRequest: true });
  const call = await ok('desktop_livekit_audio_devices', {});
  assert.deepEqual(call.microphones.map((m) => m.index), names.map((_, i) => i));
});

// A grant step queued behind the waiting command would answer "timed out waiting on channel".
test('the web view\'s microphone permission is granted through the calling window\'s profile', async () => {
  assert.equal(await ok('request_microphone_permission', {}), true);
});

test('a recording of the default microphone comes back once, at 440 Hz', async () => {
  const { output_path } = await ok('create_desktop_audio_output_path', {});
  assert.equal(path.dirname(output_path), recordings());
  assert.equal(await ok('desktop_voice_start_recording', { config: { outputPath: output_path, format: 'webm' } }), null);
  const again = await invoke(page, 'desktop_voice_start_recording', { config: { outputPath: output_path } });
  assert.deepEqual(again, { ok: false, error: 'voice recording is already active' });
  await sleep(1200);
  const status = await ok('desktop_voice_status', {});
  assert.equal(status.state, 'recording');
  assert.equal(status.outputPath, `${output_path}.wav`);
  const done = await ok('desktop_voice_stop_recording', {});
  assert.equal(done.filePath, `${output_path}.wav`);
  assert.equal(done.channels, 1);
  assert.equal(done.sampleRate, 48000);
  assert.ok(done.durationMs >= status.durationMs);
  const file = await ok('read_desktop_audio_file', { path: ` ${done.filePath} ` });
  assert.equal(file.mime_type, 'audio/wav');
  assert.equal(file.size, done.fileSize);
  assert.equal(fs.existsSync(done.filePath), false, 'handed over once');
  const wav = analyzeWav(Buffer.from(file.data_base64, 'base64'));
  assert.equal(wav.headerBytes, 44);
  assert.equal(wav.channels, 1);
  assert.ok(wav.seconds > 0.8, `only ${wav.seconds} s`);
  assert.ok(Math.abs(wav.perChannel[0].dominantHz - 440) <= 5, `dominant ${wav.perChannel[0].dominantHz} Hz`);
  assert.deepEqual(await invoke(page, 'desktop_voice_stop_recording', {}),
    { ok: false, error: 'voice recording is not active' });
});

test('the audio-recorder plugin serves the same recorder', async () => {
  assert.deepEqual(await ok('plugin:audio-recorder|get_status', {}), { state: 'idle', durationMs: 0, outputPath: null });
  assert.deepEqual(await ok('plugin:audio-recorder|request_permission', {}), { granted: true, canRequest: true });
  const paused = await invoke(page, 'plugin:audio-recorder|pause_recording', {});
  assert.equal(paused.ok, false);
  assert.match(paused.error, /cannot be paused/);
  const { output_path } = await ok('create_desktop_audio_output_path', {});
  assert.equal(await ok('plugin:audio-recorder|start_recording', { config: { outputPath: output_path } }), null);
  await sleep(300);
  const done = await ok('plugin:audio-recorder|stop_recording', {});
  assert.equal(done.filePath, `${output_path}.wav`);
  assert.equal(await ok('delete_desktop_audio_file', { path: done.filePath }), null);
  assert.equal(fs.existsSync(done.filePath), false);
});

test('paths outside the recordings folder are refused and left alone', async () => {
  const outside = path.join(testEnv().tmp, 'keep.wav');
  fs.writeFileSync(outside, 'precious');
  for (const command of ['read_desktop_audio_file', 'delete_desktop_audio_file']) {
    assert.deepEqual(await invoke(page, command, { path: outside }),
      { ok: false, error: 'audio path is outside the recordings folder' });
  }
  assert.deepEqual(await invoke(page, 'desktop_voice_start_recording', { config: { outputPath: outside } }),
    { ok: false, error: 'audio path is outside the recordings folder' });
  assert.equal(fs.readFileSync(outside, 'utf8'), 'precious');
  assert.deepEqual(await invoke(page, 'read_desktop_audio_file', { path: path.join(recordings(), 'notes.txt') }),
    { ok: false, error: 'unsupported audio file' });
});

test('an empty path is a file that is not there: the read fails at its metadata, the delete is done', async () => {
  assert.deepEqual(await invoke(page, 'read_desktop_audio_file', { path: '' }),
    { ok: false, error: 'failed to read audio metadata: No such file or directory (os error 2)' });
  assert.deepEqual(await invoke(page, 'delete_desktop_audio_file', { path: ' ' }), { ok: true, value: null });
});
