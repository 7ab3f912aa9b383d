// How the client draws its web views: in software where the display's only OpenGL is a software
// rasteriser (as under Xvfb), on OpenGL where the display names a GPU. Mesa's own driver setting
// force_gl_renderer makes the display name one here; the client itself reads no setting for it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor, invoke, screenshot, testEnv, findWindows, geometry, run, poll, freePort, clientBinary,
  startWebEngineProgram, findPage, startClient, Background } from '../../support/cdp/index.mjs';
import { OFFLINE_URL, saveServerAddress, startMain, waitForOffline } from './common.mjs';

let client;
let display;
after(async () => { await client?.stop(); await display?.stop(); });

// What a start remembers of the display's answer (in the cache folder), for the next start.
const MEMO = path.join(process.env.XDG_CACHE_HOME ?? path.join(testEnv().home, '.cache'), 'com.tavrix.desktop', 'opengl-renderer');
const forget = () => fs.rmSync(MEMO, { force: true });
// Read only where the client's own regular file is there (a FIFO would hold the reader).
const memoText = () => {
  try {
    return fs.lstatSync(MEMO).isFile() ? fs.readFileSync(MEMO, 'utf8') : null;
  } catch {
    return null;
  }
};

// The window's pixels as RGB triples: a real screenshot of the X screen, cut to the window.
async function windowPixels(pid, file) {
  const win = await poll('the client window', async () => (await findWindows({ pid, name: '^Orvane$' }))[0]);
  const g = await geometry(win);
  await screenshot(file);
  const raw = await run('convert', [file, '-crop', `${g.width}x${g.height}+${g.x}+${g.y}`, '+repage', '-depth', '8', 'rgb:-']);
  return { bytes: raw.stdoutBytes, area: g.width * g.height };
}

// Shares of the offline page's own colours: its pale blue background (#eef4fc under a faint
// accent gradient) and its accent blue (#2563eb: the brand mark, about 1,100 pixels, and in the
// offline view the retry button, about 7,000 more).
function pageColours({ bytes, area }) {
  let background = 0;
  let accent = 0;
  for (let i = 0; i + 2 < bytes.length; i += 3) {
    const [r, g, b] = [bytes[i], bytes[i + 1], bytes[i + 2]];
    if (r > 200 && g > 215 && b > 240 && b - r >= 6 && b - r <= 45) ++background;
    else if (b > 180 && b - r > 120) ++accent;
  }
  return { background: background / area, accentPixels: accent };
}

async function start(c) {
  const env = { ...SCENE_GRAPH_LOG, ...c.env };
  if (!c.ignoreChildSignal) return startMain({ env });
  const program = await startWebEngineProgram('bash', ['-c', 'trap "" CHLD; exec "$0"', clientBinary()],
    { name: 'tavrix_desktop', env });
  const browser = await program.connect();
  return { client: program, browser, page: await findPage(browser, OFFLINE_URL) };
}

function renderingLines(program) {
  return program.err.split('\n').filter((l) => l.startsWith('rendering: '));
}

function mapsDriver(pid) {
  return fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n').some((l) => /_dri\.so$/.test(l));
}

// Qt's own logging names the scene graph backend it loads (Qt reads this, not the client).
const SCENE_GRAPH_LOG = { QT_LOGGING_RULES: 'qt.scenegraph.general=true' };
const SOFTWARE_SCENE_GRAPH = 'qt.scenegraph.general: Loading backend software';

const cases = [
  { name: 'software', env: {}, softwareSceneGraph: true, line: /^rendering: software \(OpenGL renderer: llvmpipe/, driverInProcess: false },
  // The GL path keeps Qt's shared OpenGL contexts; under Xvfb they run on the same llvmpipe.
  { name: 'OpenGL', env: { force_gl_renderer: 'Test GPU 3000' }, softwareSceneGraph: false, line: /^rendering: OpenGL \(OpenGL renderer: Test GPU 3000\)$/, driverInProcess: true },
  // Started by a program that ignores SIGCHLD (the client inherits that): the answer still counts.
  { name: 'SIGCHLD ignored', env: { force_gl_renderer: 'Test GPU 3000' }, softwareSceneGraph: false, ignoreChildSignal: true, line: /^rendering: OpenGL \(OpenGL renderer: Test GPU 3000\)$/, driverInProcess: true },
];

for (const c of cases) {
  test(`${c.name} path: one start-up line, the offline page paints and the page API answers`, async () => {
    saveServerAddress(`http://127.0.0.1:${await freePort()}`);
    // The display is asked here, not told by an earlier case.
    forget();
    let page;
    ({ client, page } = await start(c));
    try {
      assert.equal(page.url(), OFFLINE_URL);
      await waitForOffline(page, { timeout: 20_000 });

      const lines = renderingLines(client);
      assert.equal(lines.length, 1, client.err);
      assert.match(lines[0], c.line);
      assert.equal(mapsDriver(client.pid), c.driverInProcess, 'an OpenGL driver in the client process');
      assert.equal(client.err.includes(SOFTWARE_SCENE_GRAPH), c.softwareSceneGraph, 'the software scene graph');

      const info = await invoke(page, 'desktop_app_info');
      assert.equal(info.ok, true, info.error);
      assert.equal(info.value.name, 'Orvane');

      // The view has painted once the page says so; then the screen shows the offline view.
      await waitFor(page, () => performance.getEntriesByType('paint').length > 0);
      const shot = path.join(testEnv().logs, `offline-${c.name.replaceAll(' ', '-')}.png`);
      const colours = await poll('the offline page on the screen', async () => {
        const found = pageColours(await windowPixels(client.pid, shot));
        return found.background > 0.3 && found.accentPixels > 4000 ? found : null;
      }, { timeout: 15_000, interval: 500 }).catch((e) => { throw new Error(`${e.message} (see ${shot})`); });
      assert.ok(colours.accentPixels > 4000, JSON.stringify(colours));
    } finally {
      // The next case starts a client of its own: this one must be gone (a single instance).
      await client.stop();
      client = null;
    }
  });
}

// ---------------------------------------------------------------- the remembered answer

// A display server of the test's own, on a number the server picks itself (or the given one).
async function startDisplay(number) {
  const args = number === undefined ? ['-displayfd', '1'] : [`:${number}`];
  const x = new Background('xvfb-memo', 'Xvfb', [...args, '-screen', '0', '1024x768x24', '-nolisten', 'tcp', '-noreset']);
  const n = number ?? await poll('the display number', async () => {
    if (!x.running) throw new Error(`Xvfb ended: ${x.tail()}`);
    return x.out.match(/^(\d+)\n/)?.[1];
  }, { timeout: 20_000 });
  const name = `:${n}`;
  await poll(`the display ${name}`, async () => {
    if (!x.running) throw new Error(`Xvfb ended: ${x.tail()}`);
    return (await run('xdpyinfo', [], { env: { ...process.env, DISPLAY: name }, allowFailure: true })).code === 0;
  }, { timeout: 20_000 });
  return { x, name, number: Number(n), stop: () => x.stop() };
}

// The memo once it holds the renderer `name` whole (its last line says so): the child writes it
// down after it has answered.
function memoNaming(name) {
  return poll(`the remembered answer "${name}"`, async () => {
    const text = memoText();
    return text && text.endsWith(`\nrenderer ${name}\nend\n`) ? text : null;
  }, { timeout: 30_000 });
}

// One start of the client: its rendering line, and the memo once it names the same renderer
// (the client is stopped only then: the child ends with its parent).
async function renderingStart(env) {
  client = await startClient({ env });
  try {
    const line = await poll('the rendering line', async () => renderingLines(client)[0], { timeout: 30_000 });
    const name = line.match(/^rendering: \S+ \(OpenGL renderer: (.*)\)$/)?.[1];
    assert.ok(name, line);
    return { line, memo: await memoNaming(name) };
  } finally {
    await client.stop();
    client = null;
  }
}

const PLANTED = 'softpipe (planted by the test)';
const plantedLine = `rendering: software (OpenGL renderer: ${PLANTED})`;
const LLVMPIPE = /^rendering: software \(OpenGL renderer: llvmpipe \(LLVM [^,]+, \d+ bits\)\)$/;

// Mesa's software driver as a copy of its own, where LIBGL_DRIVERS_PATH sends the loader.
function driverCopy() {
  const dir = fs.mkdtempSync(path.join(testEnv().tmp ?? '/tmp', 'dri-'));
  fs.copyFileSync('/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so', path.join(dir, 'swrast_dri.so'));
  return dir;
}

// Each case: a first start asks the display and writes its answer down; the test puts another
// name in its place, as if the display had answered that; then `change` and a second start. Where
// nothing that decides the answer changed, the second start takes the written one and asks
// nothing; otherwise it asks again, gives the display's real answer and writes that down.
const memoCases = [
  { name: 'nothing changed', change: async () => ({}), second: plantedLine },
  // The software driver's vector width is a setting of its own: its name says it.
  { name: 'a driver setting in the environment', change: async () => ({ LP_NATIVE_VECTOR_WIDTH: '128' }),
    second: /^rendering: software \(OpenGL renderer: llvmpipe \(LLVM [^,]+, 128 bits\)\)$/ },
  { name: 'another display', change: async () => { display = await startDisplay(); return { DISPLAY: display.name }; },
    second: LLVMPIPE },
  {
    name: 'the same display restarted',
    before: async () => { display = await startDisplay(); return { DISPLAY: display.name }; },
    change: async () => {
      const { number } = display;
      await display.stop();
      display = await startDisplay(number);
      return { DISPLAY: display.name };
    },
    second: LLVMPIPE,
  },
  {
    name: 'the driver file replaced',
    before: async () => ({ LIBGL_DRIVERS_PATH: driverCopy() }),
    change: async (env) => {
      // As a package upgrade does: a new file renamed over the old one.
      const file = path.join(env.LIBGL_DRIVERS_PATH, 'swrast_dri.so');
      fs.copyFileSync(file, `${file}.new`);
      fs.renameSync(`${file}.new`, file);
      return {};
    },
    second: LLVMPIPE,
  },
  { name: 'a memo cut short', change: async () => { fs.truncateSync(MEMO, fs.statSync(MEMO).size - 4); return {}; },
    second: LLVMPIPE },
  // What the answer depends on, cut down: an answer without its whole key is no answer.
  { name: 'a memo without what it depends on', change: async () => cutKey(({ head }) => head), second: LLVMPIPE },
  { name: 'a memo that depends on nothing', change: async () => cutKey(({ head }) => `${head}depends 0\n`), second: LLVMPIPE },
  // The driver's line (the child loads the driver, the client does not), the count as it was.
  { name: 'a memo with a line of its key left out', change: async () => cutKey(({ head, depends }) => {
    const kept = depends.filter((l) => !/_dri\.so\n$/.test(l));
    assert.equal(kept.length, depends.length - 1, `the driver's line in ${depends.join('')}`);
    return `${head}depends ${depends.length}\n${kept.join('')}`;
  }), second: LLVMPIPE },
  { name: "a memo without the client's own program, counted", change: async () => cutKey(({ head, depends }) => {
    const program = fs.realpathSync(clientBinary());
    const kept = depends.filter((l) => !l.endsWith(` ${program}\n`));
    assert.equal(kept.length, depends.length - 1, `the program's line in ${depends.join('')}`);
    return `${head}depends ${kept.length}\n${kept.join('')}`;
  }), second: LLVMPIPE },
];

// Rewrites the memo's key: `edit` gets the memo's start (the display and the settings), the
// lines of what the answer depends on, and gives what is to stand before the planted answer.
function cutKey(edit) {
  const text = fs.readFileSync(MEMO, 'utf8');
  const at = text.search(/^depends \d+\n/m);
  const lines = text.slice(at).split(/(?<=\n)/);
  assert.ok(at > 0 && lines.at(-2) === `renderer ${PLANTED}\n` && lines.at(-1) === 'end\n', text);
  fs.writeFileSync(MEMO, `${edit({ head: text.slice(0, at), depends: lines.slice(1, -2) })}renderer ${PLANTED}\nend\n`);
  return {};
}

for (const c of memoCases) {
  test(`the display's answer is remembered: ${c.name}`, async () => {
    saveServerAddress(`http://127.0.0.1:${await freePort()}`);
    forget();
    try {
      const env = (await c.before?.()) ?? {};
      const first = await renderingStart(env);
      assert.match(first.line, LLVMPIPE);
      fs.writeFileSync(MEMO, first.memo.replace(/\nrenderer [^\n]+\n/, `\nrenderer ${PLANTED}\n`));
      Object.assign(env, await c.change(env));
      // The second start's answer is written down too (anew where the display was asked).
      const second = await renderingStart(env);
      if (typeof c.second === 'string') assert.equal(second.line, c.second);
      else assert.match(second.line, c.second);
    } finally {
      await display?.stop();
      display = null;
    }
  });
}

// What may lie at the memo's name instead of the client's own file: nothing there is read or
// written through. The start asks the display at once and puts a new file of its own in its place.
const strangeMemos = [
  { name: 'a FIFO', make: () => mkfifo(MEMO), untouched: () => {} },
  {
    name: 'a link to a FIFO',
    make: async () => { await mkfifo(aside('fifo')); fs.symlinkSync(aside('fifo'), MEMO); },
    untouched: () => assert.ok(fs.lstatSync(aside('fifo')).isFIFO(), 'the FIFO is left as it was'),
  },
  {
    name: "a link to a file of the user's",
    make: () => { fs.writeFileSync(aside('notes.txt'), USER_TEXT); fs.symlinkSync(aside('notes.txt'), MEMO); },
    untouched: () => assert.equal(fs.readFileSync(aside('notes.txt'), 'utf8'), USER_TEXT, "the user's file is left as it was"),
  },
];
const USER_TEXT = 'the user\'s own notes\n';
let asideDir;
const aside = (name) => path.join(asideDir, name);
const mkfifo = (file) => run('mkfifo', [file]);

for (const c of strangeMemos) {
  test(`the memo's name holds ${c.name}: the start asks the display and replaces it with a file`, async () => {
    saveServerAddress(`http://127.0.0.1:${await freePort()}`);
    forget();
    asideDir = fs.mkdtempSync(path.join(testEnv().tmp ?? '/tmp', 'memo-aside-'));
    fs.mkdirSync(path.dirname(MEMO), { recursive: true });
    await c.make();
    // A start that wrote through the name has said so in what it left beside it.
    const { line, memo } = await renderingStart({}).catch((e) => { c.untouched(); throw e; });
    assert.match(line, LLVMPIPE);
    assert.ok(fs.lstatSync(MEMO).isFile(), 'a regular file of its own at the name');
    assert.ok(memo.startsWith('tavrix-desktop opengl renderer '), memo);
    c.untouched();
  });
}
