// What the test environment (tests/support/e2e_env.py) set up for this test, and its virtual
// microphones.
import path from 'node:path';
import { run } from './proc.mjs';

const SUPPORT = path.resolve(import.meta.dirname, '..', '..');
export const SOURCE_DIR = path.resolve(SUPPORT, '..', '..');

export function testEnv() {
  const dir = process.env.TAVRIX_E2E_DIR;
  if (!dir) throw new Error('not inside the test environment: run the test through tests/support/e2e_env.py');
  const home = process.env.HOME;
  return {
    dir,
    home,
    configHome: process.env.XDG_CONFIG_HOME,
    dataHome: process.env.XDG_DATA_HOME,
    downloads: path.join(home, 'Downloads'),
    logs: path.join(dir, 'logs'),
    tmp: process.env.TMPDIR,
    display: process.env.DISPLAY,
    dbus: process.env.DBUS_SESSION_BUS_ADDRESS,
    pulseServer: process.env.PULSE_SERVER,
    pki: process.env.TAVRIX_E2E_PKI,
  };
}

const micTool = path.join(SUPPORT, 'pulse_mics.py');
const micCall = (...args) => run('python3', [micTool, ...args], { timeout: 30_000 });

// Virtual microphones on the environment's PulseAudio server (see pulse_mics.py). `add` waits
// until the new microphone delivers sound unless {wait: false}.
export const mics = {
  async add(name, freq, { burst = false, description, makeDefault = false, wait = true } = {}) {
    const args = ['add', name, String(freq)];
    if (burst) args.push('--burst');
    if (description) args.push('--description', description);
    if (makeDefault) args.push('--default');
    if (!wait) args.push('--no-wait');
    await micCall(...args);
  },
  async addMulti(name, freqs, { description, wait = true } = {}) {
    const args = ['add-multi', name, freqs.join(',')];
    if (description) args.push('--description', description);
    if (!wait) args.push('--no-wait');
    await micCall(...args);
  },
  remove: (name) => micCall('remove', name),
  setDefault: (name) => micCall('default', name),
  async list() { return JSON.parse((await micCall('list')).stdout); },
};

export async function pactl(...args) {
  return (await run('pactl', args)).stdout;
}

// Names of the sources the server lists, in server order.
export async function sources() {
  return (await pactl('list', 'short', 'sources')).split('\n').filter(Boolean).map((l) => l.split('\t')[1]);
}
