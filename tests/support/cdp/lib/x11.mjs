// The X display of the test environment: screenshots, windows, the pointer and the keyboard,
// through xdotool, xwininfo and ImageMagick's import.
import fs from 'node:fs';
import path from 'node:path';
import { run, poll } from './proc.mjs';
import { SOURCE_DIR, testEnv } from './env.mjs';
import { settled } from './browser.mjs';

const xdotool = async (...args) => (await run('xdotool', args.map(String))).stdout.trim();

// A PNG of the whole screen.
export async function screenshot(file) {
  await run('import', ['-window', 'root', file]);
  return file;
}

// Where a screenshot a test keeps goes: <build folder>/e2e-screenshots/<folder>.<test file>/, so
// it outlives the test environment's folder, which a passing run removes.
export function keptScreenshotPath(name) {
  const build = process.env.TAVRIX_BINARY_DIR;
  const base = build ? path.join(build, 'e2e-screenshots') : path.join(testEnv().logs, 'screenshots');
  const file = path.relative(path.join(SOURCE_DIR, 'tests', 'e2e'), process.argv[1] ?? 'unknown');
  const dir = path.join(base, file.replace(/\.test\.mjs$/, '').split(path.sep).join('.'));
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, `${name}.png`);
}

// A screenshot of the whole screen kept under the build folder (see keptScreenshotPath).
export async function keepScreenshot(name) {
  return screenshot(keptScreenshotPath(name));
}

// The colour of one pixel of an image file, as [r, g, b].
export async function pixelOf(file, x, y) {
  const out = (await run('convert', [file, '-crop', `1x1+${Math.round(x)}+${Math.round(y)}`, '+repage',
    '-depth', '8', 'txt:-'])).stdout;
  const hex = out.match(/#([0-9A-F]{6})/i);
  if (!hex) throw new Error(`no pixel at ${x},${y} of ${file}: ${out}`);
  return [0, 2, 4].map((i) => parseInt(hex[1].slice(i, i + 2), 16));
}

// What the screen shows at an element of the page against the element's own background colour:
// {shown, css} as [r, g, b] each, `at` the screen point and `shot` the kept screenshot. The point
// is `inset` pixels inside the element's left edge, half-way down, clear of its text and rounded
// corners; the web view fills the client area of the X window `win`. The page is first let come
// to rest (settled in browser.mjs); as the web engine's frame reaches the X server a little later,
// screenshots are taken until they show the element's colour or `timeout` ms have passed, and
// the last one is kept under `name` (keptScreenshotPath).
export async function screenShows(page, win, selector, name, { inset = 6, timeout = 5000 } = {}) {
  await settled(page);
  const el = await page.evaluate((sel) => {
    const e = document.querySelector(sel);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, height: r.height, background: getComputedStyle(e).backgroundColor };
  }, selector);
  if (!el) throw new Error(`no ${selector} on the page`);
  // xwininfo's absolute position of the client window itself; xdotool's geometry may carry the
  // window manager's frame offset.
  const info = (await run('xwininfo', ['-id', String(win)])).stdout;
  const origin = { x: Number(info.match(/Absolute upper-left X:\s+(-?\d+)/)[1]),
    y: Number(info.match(/Absolute upper-left Y:\s+(-?\d+)/)[1]) };
  const at = { x: Math.round(origin.x + el.left + inset), y: Math.round(origin.y + el.top + el.height / 2) };
  const css = cssRgb(el.background);
  const shot = keptScreenshotPath(name);
  const deadline = Date.now() + timeout;
  let shown;
  do {
    await screenshot(shot);
    shown = await pixelOf(shot, at.x, at.y);
  } while (shown.join() !== css.join() && Date.now() < deadline && await new Promise((r) => setTimeout(r, 200, true)));
  return { shown, css, at, shot };
}

// A CSS colour as getComputedStyle gives it ("rgb(37, 99, 235)") as [r, g, b].
export function cssRgb(text) {
  const m = text.match(/^rgba?\((\d+), (\d+), (\d+)(?:, ([\d.]+))?\)$/);
  if (!m || (m[4] !== undefined && Number(m[4]) !== 1)) throw new Error(`not an opaque colour: ${text}`);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

// Window ids matching all of {name, classname, className, pid} (name, classname and className are
// regular expressions, as xdotool takes them). {visibleOnly: true} (the default) counts only
// mapped windows.
export async function findWindows({ name, classname, className, pid, visibleOnly = true } = {}) {
  // xdotool matches one pattern per search, so each term is its own search and the answers meet.
  const searches = [];
  const base = visibleOnly ? ['search', '--onlyvisible'] : ['search'];
  if (pid !== undefined) searches.push([...base, '--pid', String(pid)]);
  if (name !== undefined) searches.push([...base, '--name', name]);
  if (classname !== undefined) searches.push([...base, '--classname', classname]);
  if (className !== undefined) searches.push([...base, '--class', className]);
  if (!searches.length) searches.push([...base, '--name', '']);
  let result = null;
  for (const args of searches) {
    const r = await run('xdotool', args, { allowFailure: true });
    const ids = r.stdout.split('\n').filter(Boolean).map(Number);
    result = result === null ? ids : result.filter((id) => ids.includes(id));
  }
  return result;
}

export async function waitForWindow(query, { timeout = 15_000 } = {}) {
  return poll(`a window matching ${JSON.stringify(query)}`, async () => (await findWindows(query))[0], { timeout });
}

export async function windowName(id) {
  return (await run('xdotool', ['getwindowname', String(id)], { allowFailure: true })).stdout.trim();
}

// {x, y, width, height} of a window on the screen.
export async function geometry(id) {
  const out = await xdotool('getwindowgeometry', '--shell', id);
  const v = Object.fromEntries(out.split('\n').map((l) => l.split('=')).map(([k, x]) => [k, Number(x)]));
  return { x: v.X, y: v.Y, width: v.WIDTH, height: v.HEIGHT };
}

// {x, y} of the window's own top-left corner on the screen, inside the window manager's frame
// (xwininfo's absolute position: xdotool's geometry is off by the frame's title bar under openbox).
export async function screenOrigin(id) {
  const out = (await run('xwininfo', ['-id', String(id)])).stdout;
  return { x: Number(out.match(/Absolute upper-left X:\s+(-?\d+)/)[1]), y: Number(out.match(/Absolute upper-left Y:\s+(-?\d+)/)[1]) };
}

// {x, y, width, height} of what window `id` shows on the screen: the window manager's frame
// around it (its ancestor that is a child of the root window), or the window itself when nothing
// frames it. Read from the window tree, not from what the manager or the client say of the frame.
export async function frameGeometry(id) {
  const info = async (w) => (await run('xwininfo', ['-id', String(w)])).stdout;
  let top = Number(id);
  for (;;) {
    const tree = (await run('xwininfo', ['-tree', '-id', String(top)])).stdout;
    const root = Number(tree.match(/Root window id: (0x[0-9a-f]+)/)[1]);
    const parent = Number(tree.match(/Parent window id: (0x[0-9a-f]+)/)[1]);
    if (parent === root) break;
    top = parent;
  }
  const out = await info(top);
  const field = (name) => Number(out.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
}

// {width, height} of the screen.
export async function screenSize() {
  const out = (await run('xwininfo', ['-root'])).stdout;
  return { width: Number(out.match(/Width:\s+(\d+)/)[1]), height: Number(out.match(/Height:\s+(\d+)/)[1]) };
}

// "IsViewable", "IsUnMapped" or "IsUnviewable"; null when the window is gone.
export async function mapState(id) {
  const r = await run('xwininfo', ['-id', String(id)], { allowFailure: true });
  return r.code === 0 ? (r.stdout.match(/Map State: (\w+)/)?.[1] ?? null) : null;
}

export async function activeWindow() {
  const r = await run('xdotool', ['getactivewindow'], { allowFailure: true });
  return r.code === 0 ? Number(r.stdout.trim()) : null;
}

export async function activate(id) { await xdotool('windowactivate', '--sync', id); }

// Asks the window manager to close the window (_NET_CLOSE_WINDOW, which the manager turns into
// WM_DELETE_WINDOW), as the title bar's close button does.
export async function requestClose(id) { await run('wmctrl', ['-i', '-c', `0x${id.toString(16)}`]); }

export async function minimize(id) { await xdotool('windowminimize', '--sync', id); }

// Names the keys the way xdotool does ("ctrl+plus", "Return", ...).
export async function key(...keys) { await xdotool('key', '--clearmodifiers', ...keys); }
export async function type(textToType) { await xdotool('type', '--delay', 20, textToType); }

export async function clickAt(x, y, { button = 1 } = {}) {
  const [px, py] = [Math.round(x), Math.round(y)];
  // xdotool's --sync waits for the pointer to leave where it was: for a pointer already at the
  // point it waits for seconds, for a motion that never comes.
  const at = Object.fromEntries((await xdotool('getmouselocation', '--shell')).split('\n').map((l) => l.split('=')));
  if (Number(at.X) === px && Number(at.Y) === py) await xdotool('click', button);
  else await xdotool('mousemove', '--sync', px, py, 'click', button);
}

// Clicks a point given relative to a window's top-left corner.
export async function clickInWindow(id, dx, dy, options) {
  const g = await geometry(id);
  await clickAt(g.x + dx, g.y + dy, options);
}

// Icons docked in trayer's system tray, left to right: [{id, name, instance, className, x, y,
// width, height}] in screen coordinates. trayer's panel window (instance "panel", class "trayer")
// holds one socket window per icon, and the icon's own window sits inside its socket.
export async function trayIcons() {
  const [panel] = await findWindows({ classname: '^panel$', className: '^trayer$', visibleOnly: false });
  if (!panel) return [];
  const r = await run('xwininfo', ['-tree', '-id', String(panel)]);
  const icons = [];
  // e.g. '           0x600018 "app": ("app" "App")  22x30+0+0  +1897+1'
  const line = /^(\s+)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((?:"([^"]*)" "([^"]*)")?\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$/;
  const depths = [];
  for (const l of r.stdout.split('\n')) {
    const m = l.match(line);
    if (!m) continue;
    depths.push(m[1].length);
    const depth = new Set(depths).size; // 1: sockets, 2: the icons inside them
    if (depth !== 2 || !m[4]) continue;
    icons.push({ id: Number(m[2]), name: m[3] ?? '', instance: m[4], className: m[5],
      width: Number(m[6]), height: Number(m[7]), x: Number(m[8]), y: Number(m[9]) });
  }
  return icons.filter((w) => w.width > 1 && w.height > 1).sort((a, b) => a.x - b.x);
}

export async function clickTrayIcon(icon, { button = 1 } = {}) {
  await clickAt(icon.x + icon.width / 2, icon.y + icon.height / 2, { button });
}
