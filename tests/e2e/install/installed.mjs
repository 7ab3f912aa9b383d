// The installed client as a desktop starts it: GLib's launcher (gio launch) reads the desktop
// entry and runs its Exec line, so a wrong path or quoting there fails here as it would in a dock.
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import {
  Background, claimDebuggingPort, connect, findPage, findWindows, freePort, poll, run, testEnv, waitFor,
  waitForDebugging,
} from '../../support/cdp/index.mjs';

// The keys of the [Desktop Entry] group, values as written.
export function readDesktopEntry(file) {
  const keys = {};
  let group = null;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const header = line.match(/^\[(.*)\]$/);
    if (header) { group = header[1]; continue; }
    const kv = line.match(/^([A-Za-z0-9-]+(?:\[[^\]]+\])?)=(.*)$/);
    if (kv && group === 'Desktop Entry') keys[kv[1]] = kv[2];
  }
  return keys;
}

// PIDs of the processes running `executable`.
function pidsRunning(executable) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) === executable) pids.push(Number(name));
    } catch { /* gone, or not ours to read */ }
  }
  return pids;
}

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

// Writes a saved server address on a closed port, so that the start page goes offline.
export async function saveUnreachableServer() {
  const dir = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify({ baseUrl: `http://127.0.0.1:${await freePort()}` }, null, 2));
}

// Starts the program of the entry and answers {pid, browser, page, stop()} once its offline page
// has loaded. `executable` is the program the entry is expected to start.
export async function launchFromEntry(entry, executable, { env = {} } = {}) {
  const { port, release } = await claimDebuggingPort();
  // gio ends once the program is started; the program stays in gio's process group, which
  // stop() ends last, with the web engine's helpers. The program writes to gio's output.
  const launcher = new Background('gio-launch', 'gio', ['launch', entry], {
    env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, QTWEBENGINE_DISABLE_SANDBOX: '1', ...env },
  });
  const stop = async () => {
    for (const pid of pidsRunning(executable)) {
      try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
      await poll(`the end of ${executable} (pid ${pid})`, () => !alive(pid), { timeout: 10_000 }).catch(() => {});
    }
    launcher.signalGroup('SIGKILL');
    release();
  };
  try {
    const pid = await poll(`a process of ${executable}`, () => pidsRunning(executable)[0], { timeout: 30_000 });
    await waitForDebugging(executable, port, () => (alive(pid) ? null : `pid ${pid}`), launcher, { timeout: 30_000 });
    const browser = await connect(`http://127.0.0.1:${port}`);
    const page = await findPage(browser, 'offline.html');
    return { pid, browser, page, launcher, stop: async () => { await browser.close().catch(() => {}); await stop(); } };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The offline view of the start page, and the main window's class as X11 has it: the class
// (second WM_CLASS string) is what the entry's StartupWMClass must name for a dock to group it.
export async function checkOfflineWindow({ pid, page }, entryKeys) {
  await waitFor(page, () => document.body && document.body.getAttribute('data-state') === 'offline', undefined,
    { what: 'the offline view', timeout: 15_000 });
  assert.equal(await page.title(), 'Orvane - нет подключения');
  const [win] = await poll('the main window', async () => findWindows({ pid, name: '^Orvane$' }).then((w) => w.length && w));
  const wmClass = (await run('xprop', ['-id', String(win), 'WM_CLASS'])).stdout.trim();
  const m = wmClass.match(/^WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"$/);
  assert.ok(m, wmClass);
  assert.equal(m[2], entryKeys.StartupWMClass, `the window's class (${wmClass})`);
}

// Every start of a fake RustDesk (tests/support/fake_rustdesk) that recorded itself in `state`:
// {pid, executable, args}.
export function fakeRustDeskRuns(state) {
  if (!fs.existsSync(state)) return [];
  return fs.readdirSync(state).filter((f) => f.startsWith('run-')).map((f) => {
    const [executable, ...args] = fs.readFileSync(path.join(state, f), 'utf8').split('\0').slice(0, -1);
    return { pid: Number(f.slice(4)), executable, args };
  });
}

// Waits for the start of `executable` among the fakes of `state` and answers the executables of
// all the starts recorded by then.
export async function fakeRustDeskStartsUntil(state, executable) {
  const runs = await poll(`the start of ${executable}`, () => {
    const all = fakeRustDeskRuns(state);
    return all.some((run) => run.executable === executable) && all;
  });
  return runs.map((run) => run.executable);
}

// The RustDesk a session starts outlives it; those of `state` are the test's own, ended by PID.
export function endFakeRustDesks(state) {
  for (const run of fakeRustDeskRuns(state)) {
    try { process.kill(run.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}
