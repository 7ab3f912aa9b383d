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
export async function poll(what, fn, { timeout = 10_000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      lastError = undefined;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(interval);
  }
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
