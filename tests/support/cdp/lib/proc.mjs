// Child processes for tests: run a tool to completion, or keep a long-running one in its own
// process group so that stopping it also stops whatever it started.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export function run(cmd, args = [], { env, cwd, timeout = 30_000, input, allowFailure = false } = {}) {
  return new Promise((resolve, reject) => {
    const child = execFile(cmd, args, { env: env ?? process.env, cwd, timeout, maxBuffer: 64 << 20, encoding: 'buffer' },
      (err, stdout, stderr) => {
        const result = { code: err ? (typeof err.code === 'number' ? err.code : 1) : 0, stdout: stdout.toString(), stderr: stderr.toString(), stdoutBytes: stdout };
        if (err && !allowFailure) {
          reject(new Error(`${cmd} ${args.join(' ')} failed (${err.code ?? err.signal}): ${result.stderr.trim() || result.stdout.trim()}`));
        } else resolve(result);
      });
    if (input !== undefined) child.stdin.end(input);
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; throws with `what` after `timeout` ms.
// With `moving`, a function whose answer changes as the awaited work advances (a count of answers,
// of decisions, of steps done), the `timeout` counts from its last change instead: a wait on work
// that a loaded machine does slowly fails only once the work stops moving, or after `limit` ms in
// all. Its answer is compared as JSON text; one it fails to give is no change.
export async function poll(what, fn, { timeout = 10_000, interval = 100, moving, limit = 240_000 } = {}) {
  const started = Date.now();
  let deadline = started + timeout;
  let lastError;
  const progress = async (before) => {
    try {
      return JSON.stringify(await moving());
    } catch {
      return before;
    }
  };
  let seen = moving ? await progress() : undefined;
  let changed = started;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      lastError = undefined;
    } catch (e) {
      lastError = e;
    }
    if (moving) {
      const now = await progress(seen);
      if (now !== seen) {
        seen = now;
        changed = Date.now();
        deadline = Math.min(Date.now() + timeout, started + limit);
      }
    }
    if (Date.now() > deadline) {
      const how = moving ? `${Date.now() - started} ms (${Date.now() - changed} ms after its progress last changed, to ${seen})` : `${timeout} ms`;
      throw new Error(`timed out after ${how} waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(interval);
  }
}

// What the processes have done so far, summed: their CPU time in clock ticks and their major page
// faults (pages read from disk). It grows while they work, however slowly the machine lets them;
// a process that has ended counts nothing.
export function processWork(pids) {
  let work = 0;
  for (const pid of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      // After the name: state is field 3, majflt 12, utime 14, stime 15.
      work += Number(fields[12 - 3]) + Number(fields[14 - 3]) + Number(fields[15 - 3]);
    } catch {
      // ended
    }
  }
  return work;
}

// Every live descendant of a process, as {pid, type}: type is the web engine's --type with its
// utility sub-type ("renderer", "utility audio.mojom.AudioService", …), "?" for other programs.
// Processes that have ended and wait to be reaped are left out.
export function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (state === 'Z' || state === 'X') continue;
      if (!children.has(Number(ppid))) children.set(Number(ppid), []);
      children.get(Number(ppid)).push(Number(entry));
    } catch { /* ended meanwhile */ }
  }
  const out = [];
  const queue = [pid];
  while (queue.length) {
    for (const child of children.get(queue.shift()) ?? []) {
      queue.push(child);
      let cmd = '';
      try { cmd = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').replaceAll('\0', ' '); } catch { continue; }
      const type = cmd.match(/--type=(\S+)/)?.[1] ?? '?';
      const sub = cmd.match(/--utility-sub-type=(\S+)/)?.[1];
      out.push({ pid: child, type: sub ? `${type} ${sub}` : type });
    }
  }
  return out;
}

// A long-running child in its own process group. Its output is kept in memory and, inside the
// test environment, also written to the environment's log folder.
export class Background {
  constructor(name, cmd, args, { env, cwd, stdio } = {}) {
    this.name = name;
    this.out = '';
    this.err = '';
    const logDir = process.env.TAVRIX_E2E_DIR ? path.join(process.env.TAVRIX_E2E_DIR, 'logs') : null;
    this.proc = spawn(cmd, args, { env: env ?? process.env, cwd, detached: true, stdio: stdio ?? ['ignore', 'pipe', 'pipe'] });
    this.pid = this.proc.pid;
    const tee = (stream, key, suffix) => {
      if (!stream) return;
      const file = logDir ? fs.createWriteStream(path.join(logDir, `${name}-${this.pid}.${suffix}`)) : null;
      stream.on('data', (d) => { this[key] += d.toString(); file?.write(d); });
      stream.on('end', () => file?.end());
    };
    tee(this.proc.stdout, 'out', 'out');
    tee(this.proc.stderr, 'err', 'err');
    this.exitInfo = null;
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => { this.exitInfo = { code, signal }; resolve(this.exitInfo); });
      this.proc.on('error', (e) => { this.exitInfo = { code: null, signal: null, error: e }; resolve(this.exitInfo); });
    });
  }

  get running() { return this.exitInfo === null; }

  // Resolves with {code, signal} once the process has ended, or throws after `timeout` ms.
  async waitForExit(timeout = 10_000) {
    let timer;
    const t = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${this.name} (pid ${this.pid}) still running after ${timeout} ms`)), timeout); });
    try { return await Promise.race([this.exited, t]); } finally { clearTimeout(timer); }
  }

  signalGroup(sig) {
    try { process.kill(-this.pid, sig); } catch (e) { if (e.code !== 'ESRCH') throw e; }
  }

  // Stops the whole process group: SIGTERM, then SIGKILL after `grace` ms.
  async stop(grace = 5_000) {
    if (this.running) {
      this.signalGroup('SIGTERM');
      try { await this.waitForExit(grace); } catch { this.signalGroup('SIGKILL'); await this.exited; }
    }
    // Helpers that stayed in the group after the leader ended go too.
    this.signalGroup('SIGKILL');
    return this.exitInfo;
  }

  tail(lines = 20) {
    const pick = (s) => s.split('\n').slice(-lines).join('\n');
    return `--- ${this.name} stdout ---\n${pick(this.out)}\n--- ${this.name} stderr ---\n${pick(this.err)}`;
  }
}
