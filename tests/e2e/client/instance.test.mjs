// Without $XDG_RUNTIME_DIR the single-instance socket lives in a private folder of the user's data
// home. Another local user who listens first on the old predictable name in the temporary folder
// gets nothing, and the client does not hand over to it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startClient, testEnv, waitForWindow } from '../../support/cdp/index.mjs';
import { saveServerAddress } from './common.mjs';

const NO_RUNTIME_DIR = { env: { XDG_RUNTIME_DIR: undefined } };
let squatter, client;
const contacts = [];

before(async () => {
  const name = `com.tavrix.desktop-${process.getuid()}.sock`;
  squatter = net.createServer((socket) => {
    contacts.push(socket.remoteAddress ?? 'a client');
    socket.on('data', () => socket.write('ok\n'));
  });
  await new Promise((resolve, reject) => squatter.once('error', reject).listen(path.join(testEnv().tmp, name), resolve));
  saveServerAddress('https://127.0.0.1:9');
});
after(async () => {
  await client?.stop();
  squatter?.close();
});

test('the client comes up and ignores a socket in the temporary folder', async () => {
  client = await startClient(NO_RUNTIME_DIR);
  await waitForWindow({ pid: client.pid, name: '^Orvane$' });
  assert.deepEqual(contacts, []);
  const dir = path.join(testEnv().dataHome, 'com.tavrix.desktop', 'instance');
  assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
  const [socket] = fs.readdirSync(dir);
  assert.ok(fs.statSync(path.join(dir, socket)).isSocket(), `${socket} is the listening socket`);
});

test('a second start finds the running client there and hands over to it', async () => {
  const second = await startClient({ ...NO_RUNTIME_DIR, waitForCdp: false });
  assert.deepEqual(await second.waitForExit(20_000), { code: 0, signal: null });
  assert.equal(client.running, true);
  assert.deepEqual(contacts, []);
});
