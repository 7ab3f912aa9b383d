// The program the Debian package installed (run by package_roundtrip.sh, which installs and
// removes the package and places the RustDesk stand-ins): started from its desktop entry through
// the link in /usr/bin, it opens the offline page in the window class that the entry names, and
// its remote support takes the RustDesk shipped in its resources folder, not /usr/bin/rustdesk.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { invoke, testEnv } from '../../support/cdp/index.mjs';
import {
  checkOfflineWindow, endFakeRustDesks, fakeRustDeskStartsUntil, launchFromEntry, readDesktopEntry, saveUnreachableServer,
} from './installed.mjs';

const entry = process.env.TAVRIX_INSTALLED_ENTRY;
const program = process.env.TAVRIX_INSTALLED_PROGRAM;
const command = process.env.TAVRIX_INSTALLED_COMMAND;
const bundled = process.env.TAVRIX_BUNDLED_RUSTDESK;
const state = path.join(testEnv().dir, 'rustdesk-state');
let client;

after(async () => {
  endFakeRustDesks(state);
  await client?.stop();
});

test('the installed program starts from its entry, through its link, on the offline page', async () => {
  fs.mkdirSync(state, { recursive: true });
  await saveUnreachableServer();
  client = await launchFromEntry(entry, program, { env: { FAKE_RUSTDESK_STATE: state } });
  assert.equal(fs.readlinkSync(`/proc/${client.pid}/exe`), program);
  assert.equal(fs.readFileSync(`/proc/${client.pid}/cmdline`, 'latin1').split('\0')[0], command, 'started by the link');
  await checkOfflineWindow(client, readDesktopEntry(entry));
});

test('remote support takes the RustDesk the package ships, not /usr/bin/rustdesk', async () => {
  assert.ok(client, 'the program did not start');
  const r = await invoke(client.page, 'launch_rustdesk_support', { mode: 'viewer', remoteId: null });
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(r.value, { mode: 'viewer', executable: bundled, id: null, password: null });
  assert.deepEqual(await fakeRustDeskStartsUntil(state, bundled), [bundled]);
});
