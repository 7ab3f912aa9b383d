// The update banner on the fake server's pages in the real client: where it shows, its cache,
// and the button's progress display through a real (refused) installation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  startFakeServer, waitFor, waitForUrl, clickTrusted, sleep, screenShows, findWindows, testEnv,
} from '../../support/cdp/index.mjs';
import { sign, otherKey, writeInstaller, offer, startOnServer } from './common.mjs';

let srv, client, page;

before(async () => {
  srv = await startFakeServer();
  ({ client, page } = await startOnServer(srv));
});
after(async () => {
  await client?.stop();
  await srv?.stop();
});

async function go(where) {
  await page.evaluate((u) => { window.location.href = u; }, where);
  await waitForUrl(page, (u) => u === srv.httpsUrl + where, { timeout: 10_000 });
  await waitFor(page, () => document.readyState === 'complete' && !!window.OrvaneDesktopUpdater);
}

const banner = () => page.evaluate(() => {
  const b = document.getElementById('orvane-desktop-update-banner');
  return b && {
    title: b.querySelector('.orvane-update-title').textContent,
    sub: b.querySelector('.orvane-update-sub').textContent,
    label: b.querySelector('.orvane-update-action-label').textContent,
    role: b.getAttribute('role'),
  };
});

test('pages that are not application pages never show the banner, yet carry the updater global', async () => {
  await offer(srv, '1.0.71', '/pkg', 'unused');
  await srv.route('/desktop/tools', { body: '<aside id="app-sidebar"></aside>', content_type: 'text/html' });
  await srv.route('/plain', { body: '<main>no sidebar</main>', content_type: 'text/html' });
  for (const where of ['/login', '/landing', '/desktop/tools', '/plain']) {
    await go(where);
    await sleep(2000);  // past the first check at 1.4 s
    assert.equal(await banner(), null, where);
    assert.equal(await page.evaluate(() => typeof window.OrvaneDesktopUpdater.check), 'function', where);
  }
});

test('an application page shows the offered version after its first check, its button on screen in the accent colour', async () => {
  await go('/app');
  const shown = await waitFor(page, () => !!document.getElementById('orvane-desktop-update-banner'), undefined,
    { timeout: 5000 }).then(banner);
  assert.deepEqual(shown, { title: 'Доступна версия 1.0.71', sub: '', label: 'Обновить', role: 'status' });
  const [win] = await findWindows({ pid: client.pid, name: '^Orvane$' });
  const button = await screenShows(page, win, '#orvane-desktop-update-banner .orvane-update-action', 'update-banner');
  assert.deepEqual(button.css, [0x25, 0x63, 0xeb], 'the button is drawn in the accent colour');
  assert.deepEqual(button.shown, button.css, `the screen shows the button's colour at ${button.at.x},${button.at.y} of ${button.shot}`);
  // A newer offer while the banner is shown only changes the headline.
  await offer(srv, '1.0.72', '/pkg', 'unused');
  assert.deepEqual(await page.evaluate(() => window.OrvaneDesktopUpdater.check()),
    { version: '1.0.72', currentVersion: '1.0.70' });
  assert.equal((await banner()).title, 'Доступна версия 1.0.72');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#orvane-desktop-update-banner').length), 1);
});

test('the cached update shows at once on the next page and goes when the check answers null', async () => {
  await srv.route('/desktop/update/latest.json', { status: 204 });
  await go('/app/next');
  assert.equal((await banner())?.title, 'Доступна версия 1.0.72', 'shown from the cache before any check');
  await waitFor(page, () => !document.getElementById('orvane-desktop-update-banner'), undefined, { timeout: 5000 });
  assert.equal(await page.evaluate(() => sessionStorage.getItem('orvane-desktop-update-meta')), null);
});

// Records every state the button goes through during a click, until it offers a retry.
async function clickAndWatch() {
  await page.evaluate(() => {
    const b = document.getElementById('orvane-desktop-update-banner');
    const label = b.querySelector('.orvane-update-action-label');
    const button = b.querySelector('.orvane-update-action');
    const sub = b.querySelector('.orvane-update-sub');
    window.__bannerStates = [];
    const note = () => {
      const s = { label: label.textContent, sub: sub.textContent, cls: [...button.classList].filter((c) => c.startsWith('is-')).join(' '),
        progress: button.style.getPropertyValue('--orvane-update-progress'), disabled: button.disabled };
      const last = window.__bannerStates.at(-1);
      if (!last || JSON.stringify(last) !== JSON.stringify(s)) window.__bannerStates.push(s);
    };
    new MutationObserver(note).observe(b, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await clickTrusted(page, '#orvane-desktop-update-banner .orvane-update-action');
  await waitFor(page, () => window.__bannerStates.some((s) => s.label === 'Повторить'), undefined, { timeout: 20_000 });
  return page.evaluate(() => window.__bannerStates);
}

test('a download of known size shows percentages, then installing, then the retry after a refusal', async () => {
  const pkg = path.join(testEnv().tmp, 'sized.sh');
  writeInstaller(pkg, path.join(testEnv().tmp, 'never-run.txt'));
  await offer(srv, '1.0.71', '/sized', await sign(pkg, { key: await otherKey() }));
  await srv.route('/sized', { body_file: pkg, chunks: [381, 381, 762], chunk_delay_ms: 300 });
  await go('/app');
  await waitFor(page, () => !!document.getElementById('orvane-desktop-update-banner'), undefined, { timeout: 5000 });
  const states = await clickAndWatch();
  const labels = states.map((s) => s.label).filter((l, i, a) => a.indexOf(l) === i);
  assert.deepEqual(labels, ['Подготовка...', '25%', '50%', '100%', 'Установка...', 'Повторить'], JSON.stringify(states));
  const at = (label) => states.find((s) => s.label === label);
  assert.equal(at('Подготовка...').sub, 'Подключение к серверу обновлений');
  assert.equal(at('Подготовка...').cls, 'is-progress is-indeterminate');
  assert.equal(at('50%').sub, 'Загрузка обновления');
  assert.equal(at('50%').progress, '50%');
  assert.equal(at('Установка...').sub, 'Orvane перезапустится автоматически');
  assert.equal(at('Установка...').progress, '100%');
  const retry = states.at(-1);
  assert.deepEqual(retry, { label: 'Повторить', sub: 'Не удалось установить обновление', cls: '', progress: '', disabled: false });
  assert.equal(client.running, true);
});

test('a download without a size shows the indeterminate display throughout', async () => {
  const pkg = path.join(testEnv().tmp, 'unsized.sh');
  writeInstaller(pkg, path.join(testEnv().tmp, 'never-run.txt'));
  await offer(srv, '1.0.71', '/unsized', await sign(pkg, { key: await otherKey() }));
  await srv.route('/unsized', { body_file: pkg, chunks: [700, 824], chunk_delay_ms: 300, content_length: false });
  const states = await clickAndWatch();
  const loading = states.filter((s) => s.label === 'Загрузка...');
  assert.ok(loading.length > 0, JSON.stringify(states));
  for (const s of loading) {
    assert.equal(s.sub, 'Получение новой версии');
    assert.equal(s.cls, 'is-progress is-indeterminate');
  }
  assert.ok(!states.some((s) => /%$/.test(s.label)), JSON.stringify(states));
  assert.equal(states.at(-1).label, 'Повторить');
});
