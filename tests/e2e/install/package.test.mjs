// The program the Debian package installed (run by package_roundtrip.sh, which installs and
// removes the package): started from its desktop entry, it opens the offline page in the window
// class that the entry names.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { checkOfflineWindow, launchFromEntry, readDesktopEntry, saveUnreachableServer } from './installed.mjs';

const entry = process.env.TAVRIX_INSTALLED_ENTRY;
const program = process.env.TAVRIX_INSTALLED_PROGRAM;
let client;

after(async () => { await client?.stop(); });

test('the installed program starts from its entry on the offline page', async () => {
  await saveUnreachableServer();
  client = await launchFromEntry(entry, program);
  assert.equal(fs.readlinkSync(`/proc/${client.pid}/exe`), program);
  await checkOfflineWindow(client, readDesktopEntry(entry));
});
