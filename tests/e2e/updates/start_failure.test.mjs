// A signed update whose installer cannot be started: the client hid its windows for the
// installer, so it shows them again and rejects the call with the reason, and the banner's retry
// is on a page the user can see.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startFakeServer, invoke, testEnv, poll, findWindows, mapState, clientBinary, startWebEngineProgram,
  findPage, waitForUrl,
} from '../../support/cdp/index.mjs';
import { sign, writeInstaller, offer, startOnServer, saveServerAddress } from './common.mjs';

let srv, client;
after(async () => {
  await client?.stop();
  await srv?.stop();
});

async function mainShown(pid) {
  for (const id of await findWindows({ pid, name: '^Orvane$', visibleOnly: false }))
    if ((await mapState(id)) === 'IsViewable') return true;
  return false;
}

// Offers `pkg` signed with the trusted key and installs it from the page; answers the rejection.
async function installFailing(page, pkg, route) {
  await offer(srv, '1.0.71', route, await sign(pkg));
  await srv.route(route, { body_file: pkg });
  const r = await invoke(page, 'desktop_install_update');
  assert.equal(r.ok, false);
  return r.error;
}

test('an installer whose interpreter is missing: the windows come back and the reason is the answer', async () => {
  srv = await startFakeServer();
  let page;
  ({ client, page } = await startOnServer(srv));
  assert.equal(await mainShown(client.pid), true);
  const pkg = path.join(testEnv().tmp, 'no-interpreter.sh');
  fs.writeFileSync(pkg, '#!/nonexistent/interpreter\necho never\n');
  const error = await installFailing(page, pkg, '/no-interpreter');
  assert.equal(error, 'failed to start the update installer: No such file or directory (os error 2)');
  await poll('the main window shown again', () => mainShown(client.pid), { timeout: 10_000 });
  assert.equal(await page.evaluate(() => document.visibilityState), 'visible');
  assert.equal(client.running, true);
});

test('a temporary folder that allows no programs: the windows come back and the reason is the answer', async () => {
  await client?.stop();
  // The client runs in a mount namespace of its own whose temporary folder is mounted noexec.
  const noexec = fs.mkdtempSync(path.join(testEnv().tmp, 'noexec-'));
  saveServerAddress(srv.httpsUrl);
  const script = 'mount -t tmpfs -o noexec,mode=0700 tmpfs "$TMPDIR" && exec "$0"';
  client = await startWebEngineProgram('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', script, clientBinary()],
    { name: 'tavrix_desktop', env: { TMPDIR: noexec } });
  const browser = await client.connect();
  const page = await findPage(browser, (u) => u.startsWith('orvane://') || u.startsWith('http'));
  await waitForUrl(page, (u) => u === `${srv.httpsUrl}/login`, { timeout: 20_000 });
  const record = path.join(testEnv().tmp, 'noexec-ran.txt');
  const pkg = path.join(testEnv().tmp, 'installer.sh');
  writeInstaller(pkg, record);
  const error = await installFailing(page, pkg, '/installer');
  assert.equal(error, 'failed to start the update installer: Permission denied (os error 13)');
  await poll('the main window shown again', () => mainShown(client.pid), { timeout: 10_000 });
  assert.equal(fs.existsSync(record), false);
  assert.equal(client.running, true);
});
