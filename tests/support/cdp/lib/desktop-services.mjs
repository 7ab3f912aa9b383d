// Stand-ins for the desktop services a client talks to, recording every call for the test:
// a notification server (org.freedesktop.Notifications) and a file manager
// (org.freedesktop.FileManager1) on the environment's session bus, and an `xdg-open` on PATH
// (e2e_env.py --fake-xdg-open).
import fs from 'node:fs';
import path from 'node:path';
import dbus from 'dbus-next';
import { poll } from './proc.mjs';

const { Interface } = dbus.interface;

class Notifications extends Interface {
  constructor(record) {
    super('org.freedesktop.Notifications');
    this.record = record;
    this.nextId = 1;
  }
  Notify(appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout) {
    const id = replacesId || this.nextId++;
    const plainHints = Object.fromEntries(Object.entries(hints).map(([k, v]) => [k, v.value]));
    this.record({ method: 'Notify', id, appName, replacesId, appIcon, summary, body, actions, hints: plainHints, expireTimeout });
    return id;
  }
  CloseNotification(id) { this.record({ method: 'CloseNotification', id }); }
  GetCapabilities() { return ['body', 'actions']; }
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

// Owns the two names on the session bus until stop(). `calls` holds every call as
// {service: 'notifications'|'fileManager', method, ...arguments, time}.
export async function startDesktopServices({ notifications = true, fileManager = true } = {}) {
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
  try {
    if (notifications) await own('org.freedesktop.Notifications', '/org/freedesktop/Notifications', new Notifications(recorder('notifications')));
    if (fileManager) await own('org.freedesktop.FileManager1', '/org/freedesktop/FileManager1', new FileManager(recorder('fileManager')));
  } catch (e) {
    bus.disconnect();
    throw e;
  }
  return {
    calls,
    of: (service, method) => calls.filter((c) => c.service === service && (!method || c.method === method)),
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

// What the fake xdg-open was asked to open, oldest first: [{args, time}].
export function openedWithXdgOpen() {
  const file = path.join(process.env.TAVRIX_E2E_DIR ?? '', 'xdg-open.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}
