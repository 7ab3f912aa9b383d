// Stand-ins for the desktop services a client talks to, recording every call for the test:
// a notification server (org.freedesktop.Notifications) and a file manager
// (org.freedesktop.FileManager1) on the environment's session bus, and an `xdg-open` on PATH
// (e2e_env.py --fake-xdg-open).
import fs from 'node:fs';
import path from 'node:path';
import dbus from 'dbus-next';
import { poll } from './proc.mjs';
import { testEnv } from './env.mjs';

const { Interface } = dbus.interface;
const { DBusError } = dbus;

class Notifications extends Interface {
  constructor(record, capabilities) {
    super('org.freedesktop.Notifications');
    this.record = record;
    this.capabilities = capabilities;
    this.nextId = 1;
    // How a method answers other than with its result: {method: {error: [name, text]} | 'hold'}.
    this.answers = {};
    this.held = [];
  }
  // The answer `value` of a call of `method` as the test set it: as it is, an error, or held
  // until release(). The call is recorded before, so a test sees a held call arrive.
  async answer(method, value) {
    const how = this.answers[method];
    if (how === 'hold') await new Promise((resolve) => this.held.push({ method, resolve }));
    else if (how?.error) throw new DBusError(...how.error);
    return value;
  }
  release(method) {
    const released = this.held.filter((h) => h.method === method);
    this.held = this.held.filter((h) => h.method !== method);
    for (const h of released) h.resolve();
    return released.length;
  }
  Notify(appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout) {
    const id = replacesId || this.nextId++;
    const plainHints = Object.fromEntries(Object.entries(hints).map(([k, v]) => [k, v.value]));
    this.record({ method: 'Notify', id, appName, replacesId, appIcon, summary, body, actions, hints: plainHints, expireTimeout });
    return this.answer('Notify', id);
  }
  CloseNotification(id) { this.record({ method: 'CloseNotification', id }); }
  GetCapabilities() {
    this.record({ method: 'GetCapabilities' });
    return this.answer('GetCapabilities', [...this.capabilities]);
  }
  GetServerInformation() { return ['tavrix-e2e-notifications', 'tavrix', '1.0', '1.2']; }
}
Notifications.configureMembers({
  methods: {
    Notify: { inSignature: 'susssasa{sv}i', outSignature: 'u' },
    CloseNotification: { inSignature: 'u', outSignature: '' },
    GetCapabilities: { inSignature: '', outSignature: 'as' },
    GetServerInformation: { inSignature: '', outSignature: 'ssss' },
  },
  signals: {
    NotificationClosed: { signature: 'uu' },
    ActionInvoked: { signature: 'us' },
  },
});

class FileManager extends Interface {
  constructor(record) {
    super('org.freedesktop.FileManager1');
    this.record = record;
  }
  ShowItems(uris, startupId) { this.record({ method: 'ShowItems', uris, startupId }); }
  ShowFolders(uris, startupId) { this.record({ method: 'ShowFolders', uris, startupId }); }
  ShowItemProperties(uris, startupId) { this.record({ method: 'ShowItemProperties', uris, startupId }); }
}
FileManager.configureMembers({
  methods: {
    ShowItems: { inSignature: 'ass', outSignature: '' },
    ShowFolders: { inSignature: 'ass', outSignature: '' },
    ShowItemProperties: { inSignature: 'ass', outSignature: '' },
  },
});

// A call to the bus itself (org.freedesktop.DBus) on the connection `bus`; answers the reply.
function askBus(bus, member, signature, body) {
  return bus.call(new dbus.Message({
    destination: 'org.freedesktop.DBus', path: '/org/freedesktop/DBus', interface: 'org.freedesktop.DBus', member,
    ...(signature ? { signature, body } : {}),
  }));
}

// Owns the two names on the session bus until stop(). `calls` holds every call as
// {service: 'notifications'|'fileManager', method, ...arguments, time}. `capabilities` is what the
// notification server answers to GetCapabilities (the client asks a server once: a test that
// wants another answer starts a new server).
export async function startDesktopServices({
  notifications = true, fileManager = true, capabilities = ['body', 'body-markup', 'actions'],
} = {}) {
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) throw new Error('no session bus: run inside the test environment');
  const bus = dbus.sessionBus();
  const calls = [];
  const recorder = (service) => (call) => calls.push({ service, ...call, time: Date.now() });
  const owned = [];
  const own = async (name, objectPath, iface) => {
    bus.export(objectPath, iface);
    const reply = await bus.requestName(name, dbus.NameFlag.DO_NOT_QUEUE);
    if (reply !== dbus.RequestNameReply.PRIMARY_OWNER) throw new Error(`could not own ${name} (reply ${reply})`);
    owned.push(name);
  };
  const notificationServer = new Notifications(recorder('notifications'), capabilities);
  try {
    if (notifications) await own('org.freedesktop.Notifications', '/org/freedesktop/Notifications', notificationServer);
    if (fileManager) await own('org.freedesktop.FileManager1', '/org/freedesktop/FileManager1', new FileManager(recorder('fileManager')));
  } catch (e) {
    bus.disconnect();
    throw e;
  }
  return {
    calls,
    capabilities,
    // The notification server's answers to `method` from now on: {error: [name, text]} answers
    // that D-Bus error, 'hold' holds each call until release(method), null the method's result.
    answer(method, how) { notificationServer.answers[method] = how; },
    // Lets the held calls of `method` answer; answers how many there were.
    release: (method) => notificationServer.release(method),
    of: (service, method) => calls.filter((c) => c.service === service && (!method || c.method === method)),
    // The bus connections (unique names) of the process `pid` now.
    async connectionsOf(pid) {
      const [names] = (await askBus(bus, 'ListNames')).body;
      const found = [];
      for (const name of names.filter((n) => n.startsWith(':'))) {
        const owner = await askBus(bus, 'GetConnectionUnixProcessID', 's', [name]).catch(() => null);
        if (owner && owner.body[0] === pid) found.push(name);
      }
      return found;
    },
    // Answers once the bus has dropped the connections `names` (a process that ended), as these
    // services' own connection hears it: the bus hands this connection every message such a
    // connection sent before it went, ahead of the answer that shows it gone, so whatever that
    // process asked of the services is in `calls` by then.
    untilGone(names, { timeout = 15_000 } = {}) {
      return poll(`the bus to drop ${names.join(', ')}`, async () => {
        const [now] = (await askBus(bus, 'ListNames')).body;
        return names.every((n) => !now.includes(n));
      }, { timeout, interval: 50 });
    },
    waitFor(service, method, { count = 1, timeout = 10_000 } = {}) {
      return poll(`${count} ${service}.${method} call(s)`, () => {
        const got = calls.filter((c) => c.service === service && c.method === method);
        return got.length >= count ? got : null;
      }, { timeout });
    },
    async stop() {
      for (const name of owned) await bus.releaseName(name).catch(() => {});
      bus.disconnect();
    },
  };
}

// The recorder behind --fake-xdg-open; a copy of it under another name records that name's starts.
const RECORDER = path.resolve(import.meta.dirname, '..', '..', 'fake-bin', 'xdg-open');
const recorders = new Set([fs.realpathSync(RECORDER)]);
// The recorders behind the startable services e2e_env.py planted before the bus started
// (--startable-service NAME=PROGRAM).
const planted = process.env.TAVRIX_E2E_DIR ? path.join(process.env.TAVRIX_E2E_DIR, 'startable') : null;
if (planted && fs.existsSync(planted)) {
  for (const program of fs.readdirSync(planted)) recorders.add(fs.realpathSync(path.join(planted, program)));
}

// Every start of the recording program `name` in this run, oldest first: [{args, time, pid, program}].
export function recordedStarts(name = 'xdg-open') {
  const file = path.join(process.env.TAVRIX_E2E_DIR ?? '', `${name}.jsonl`);
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// What the fake xdg-open was asked to open, oldest first: [{args, time, pid, program}].
export function openedWithXdgOpen() {
  return recordedStarts('xdg-open');
}

// Puts a recording program at `file` (an executable that records its starts under its own file
// name, see recordedStarts, and does nothing else) and answers its path.
export function recordingProgram(file) {
  fs.copyFileSync(RECORDER, file);
  fs.chmodSync(file, 0o755);
  recorders.add(fs.realpathSync(file));
  return file;
}

// The recorders of this run that are running now, as their PIDs. A process is one when an
// argument of its command line is a recorder's path (the interpreter's or its launcher's, as the
// kernel runs a script) and it carries this run's folder in its environment.
function runningRecorders() {
  const run = `TAVRIX_E2E_DIR=${process.env.TAVRIX_E2E_DIR ?? ''}`;
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      const named = args.some((a) => a.startsWith('/') && [...recorders].some((r) => path.basename(r) === path.basename(a))
        && recorders.has(fs.realpathSync(a)));
      if (!named) continue;
      if (!fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(run)) continue;
      found.push(Number(pid));
    } catch {
      // gone meanwhile, or its path no longer resolves: not running as a recorder
    }
  }
  return found;
}

// Waits until no recorder of this run is running any more, then answers recordedStarts(name).
// Starting a program returns only once the program runs, so when the test has seen a start
// recorded, every start the product began before that one is running or recorded; once no
// recorder runs, all of them are in the log. A check that something was never started reads it
// then, after the last start it allows is recorded.
export async function settledStarts(name = 'xdg-open', { timeout = 10_000 } = {}) {
  await poll('every started recorder to have recorded', () => runningRecorders().length === 0, { timeout, interval: 20 });
  return recordedStarts(name);
}

