// The client lives in the tray: closing the main window hides it, a second start hands over, and
// only the tray's quit item ends the process.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startClient, startFakeServer, findWindows, waitForWindow, requestClose, mapState, poll, clickTrayIcon,
  sleep,
} from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain, ourTrayIcon, quitFromTray } from './common.mjs';

let srv, client;

before(async () => {
  srv = await startFakeServer();
  await srv.control('POST', '/down');
  saveServerAddress(srv.httpsUrl);
  ({ client } = await startMain());
});
after(async () => {
  await client?.stop();
  await srv?.stop();
});

async function mainWindow() {
  return waitForWindow({ pid: client.pid, name: '^Orvane$' });
}
async function mainMapped() {
  const ids = await findWindows({ pid: client.pid, name: '^Orvane$', visibleOnly: false });
  for (const id of ids) if ((await mapState(id)) === 'IsViewable') return true;
  return false;
}

test('closing the main window hides it and the process lives on', async () => {
  const win = await mainWindow();
  await requestClose(win);
  await poll('main hidden', async () => !(await mainMapped()), { timeout: 10_000 });
  await sleep(500);
  assert.equal(client.running, true);
});

test('a second start hands over, exits 0 and the running one shows its window', async () => {
  const second = await startClient({ waitForCdp: false });
  const exit = await second.waitForExit(20_000);
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.equal(await findWindows({ pid: second.pid }).then((w) => w.length), 0);
  await poll('main shown again', mainMapped, { timeout: 10_000 });
  assert.equal(client.running, true);
});

test('a left click on the tray icon shows the hidden window', async () => {
  await requestClose(await mainWindow());
  await poll('main hidden', async () => !(await mainMapped()), { timeout: 10_000 });
  const icon = await ourTrayIcon();
  await clickTrayIcon(icon, { button: 1 });
  await poll('main shown by the tray', mainMapped, { timeout: 10_000 });
});

test('the tray menu quit item ends the process with exit code 0', async () => {
  await quitFromTray(client);
  const exit = await client.waitForExit(15_000);
  assert.deepEqual(exit, { code: 0, signal: null });
});
