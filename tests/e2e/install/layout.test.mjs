// `cmake --install` of the built client into a prefix of this test's own: the files and their
// modes, the desktop entry as desktop-file-validate and GLib's launcher read it, the installed
// program started from that entry (through the link bin/tavrix_desktop), and RustDesk found where
// the packaging puts it, never in the prefix's bin/.
//
// The prefix holds a blank, parentheses and a dollar sign, so the entry's Exec line must quote.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { invoke, run, testEnv } from '../../support/cdp/index.mjs';
import {
  checkOfflineWindow, endFakeRustDesks, fakeRustDeskStartsUntil, launchFromEntry, readDesktopEntry, saveUnreachableServer,
} from './installed.mjs';

const env = testEnv();
const source = process.env.TAVRIX_SOURCE_DIR;
const prefix = path.join(env.dir, 'opt', 'Orvane (test) $HOME');
// The program in a folder of its own, and the command in bin/ a relative link to it.
const executable = path.join(prefix, 'lib', 'tavrix_desktop', 'tavrix_desktop');
const command = path.join(prefix, 'bin', 'tavrix_desktop');
const resources = path.join(prefix, 'share', 'tavrix_desktop');
const entryFile = path.join(prefix, 'share', 'applications', 'com.tavrix.desktop.desktop');
const state = path.join(env.dir, 'rustdesk-state');
let client;

// Every entry under `root` as "relative path mode" (links as "-> target"), sorted.
function listTree(root) {
  const out = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      const st = fs.lstatSync(full);
      const rel = path.relative(root, full);
      if (st.isSymbolicLink()) out.push(`${rel} -> ${fs.readlinkSync(full)}`);
      else out.push(`${rel}${st.isDirectory() ? '/' : ''} ${(st.mode & 0o7777).toString(8)}`);
      if (st.isDirectory()) walk(full);
    }
  };
  walk(root);
  return out;
}

// The icon's pixel size from its PNG header.
function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(1, 4).toString(), 'PNG');
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

before(async () => {
  fs.mkdirSync(state, { recursive: true });
  await run('cmake', ['--install', process.env.TAVRIX_BINARY_DIR, '--prefix', prefix], { timeout: 120_000 });
});

after(async () => {
  endFakeRustDesks(state);
  await client?.stop();
});

test('the layout: program, resources, desktop entry and icon, with package modes', () => {
  const [w, h] = pngSize(path.join(source, 'icons', 'icon.png'));
  // Whatever a builder left in resources/rustdesk (nothing in a fresh clone), less the two notes
  // of the source tree, goes along with package modes.
  const builderFiles = listTree(path.join(source, 'resources', 'rustdesk'))
    .filter((e) => !/^(README\.md|\.gitignore) /.test(e))
    .map((e) => {
      if (e.includes(' -> ')) return `share/tavrix_desktop/rustdesk/${e}`;
      const [, rel, mode] = e.match(/^(.*) (\d+)$/);
      const shipped = rel.endsWith('/') || (parseInt(mode, 8) & 0o100) ? '755' : '644';
      return `share/tavrix_desktop/rustdesk/${rel} ${shipped}`;
    });
  assert.deepEqual(listTree(prefix), [
    'bin/ 755',
    'bin/tavrix_desktop -> ../lib/tavrix_desktop/tavrix_desktop',
    'lib/ 755',
    'lib/tavrix_desktop/ 755',
    'lib/tavrix_desktop/tavrix_desktop 755',
    'share/ 755',
    'share/applications/ 755',
    'share/applications/com.tavrix.desktop.desktop 644',
    'share/icons/ 755',
    'share/icons/hicolor/ 755',
    `share/icons/hicolor/${w}x${h}/ 755`,
    `share/icons/hicolor/${w}x${h}/apps/ 755`,
    `share/icons/hicolor/${w}x${h}/apps/com.tavrix.desktop.png 644`,
    'share/tavrix_desktop/ 755',
    'share/tavrix_desktop/rustdesk/ 755',
    ...builderFiles,
  ]);
  assert.deepEqual(fs.readFileSync(path.join(prefix, `share/icons/hicolor/${w}x${h}/apps/com.tavrix.desktop.png`)),
    fs.readFileSync(path.join(source, 'icons', 'icon.png')));
  assert.deepEqual(fs.readFileSync(executable).subarray(0, 4), Buffer.from('\x7fELF', 'latin1'));
});

test('the desktop entry validates and names the installed command, its icon and its window', async () => {
  const v = await run('desktop-file-validate', [entryFile], { allowFailure: true });
  assert.deepEqual([v.code, v.stdout + v.stderr], [0, '']);
  const keys = readDesktopEntry(entryFile);
  assert.equal(keys.Type, 'Application');
  assert.equal(keys.Name, 'Orvane');
  assert.equal(keys.Icon, 'com.tavrix.desktop');
  assert.equal(keys.StartupWMClass, 'Orvane');
  assert.equal(keys.Categories, 'Network;InstantMessaging;');
  // Quoted for the blank, with the dollar sign escaped (and that escape's backslash doubled by the
  // key file's own rule).
  assert.equal(keys.Exec, `"${command.replaceAll('$', () => '\\\\$')}"`);
});

test('the entry starts the installed program through its link, on its offline page, in the window class it names', async () => {
  await saveUnreachableServer();
  client = await launchFromEntry(entryFile, executable, { env: { FAKE_RUSTDESK_STATE: state } });
  assert.equal(fs.readlinkSync(`/proc/${client.pid}/exe`), executable);
  assert.equal(fs.readFileSync(`/proc/${client.pid}/cmdline`, 'latin1').split('\0')[0], command, 'started by the link');
  await checkOfflineWindow(client, readDesktopEntry(entryFile));
});

test('the remote-support command takes the RustDesk of the installed resources folder, never one in bin/', async () => {
  // The README's own name: dots in the host, and a key of this run's own, so that no other test's
  // RustDesk stop (by the image name "rustdesk") reaches it.
  const folder = path.join(resources, 'rustdesk');
  for (const name of fs.readdirSync(folder)) fs.rmSync(path.join(folder, name), { recursive: true });
  const found = path.join(folder, `rustdesk-host=support.example.com,key=k${process.pid}`);
  // A system's own RustDesk beside the command (as /usr/bin/rustdesk is): it sorts first by path.
  const inBin = path.join(prefix, 'bin', 'rustdesk');
  for (const program of [found, inBin]) {
    fs.copyFileSync(process.env.FAKE_RUSTDESK_BIN, program);
    fs.chmodSync(program, 0o755);
  }
  const r = await invoke(client.page, 'launch_rustdesk_support', { mode: 'viewer', remoteId: null });
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(r.value, { mode: 'viewer', executable: found, id: null, password: null });
  // The start that the answer reports, and nothing started from bin/.
  assert.deepEqual(await fakeRustDeskStartsUntil(state, found), [found]);
});

test('an installed folder gets package modes, whatever the builder\'s umask, and links stay as they are', async () => {
  const dir = path.join(env.tmp, 'modes');
  const outside = path.join(env.tmp, 'outside');
  fs.mkdirSync(path.join(dir, 'rustdesk'), { recursive: true });
  fs.writeFileSync(outside, 'x');
  fs.chmodSync(outside, 0o600);
  const files = { 'rustdesk/rustdesk-host=a.example.com': 0o700, 'rustdesk/rustdesk.AppImage': 0o775, 'rustdesk/notes.txt': 0o600, 'shared.txt': 0o666 };
  for (const [rel, mode] of Object.entries(files)) {
    fs.writeFileSync(path.join(dir, rel), 'x');
    fs.chmodSync(path.join(dir, rel), mode);
  }
  fs.chmodSync(path.join(dir, 'rustdesk'), 0o700);
  fs.symlinkSync(outside, path.join(dir, 'rustdesk', 'rustdesk-link'));
  await run('cmake', [`-DTAVRIX_MODES_DIR=${dir}`, '-P', path.join(source, 'cmake', 'TavrixInstallModes.cmake')]);
  assert.deepEqual(listTree(dir), [
    'rustdesk/ 755',
    'rustdesk/notes.txt 644',
    'rustdesk/rustdesk-host=a.example.com 755',
    `rustdesk/rustdesk-link -> ${outside}`,
    'rustdesk/rustdesk.AppImage 755',
    'shared.txt 644',
  ]);
  assert.equal(fs.statSync(outside).mode & 0o777, 0o600, 'the link\'s target is not touched');
});
