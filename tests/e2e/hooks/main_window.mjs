// The client started on a saved server address, on its login page, with its main window active.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startClient, findPage, waitForUrl, testEnv, findWindows, activate, poll, sleep } from '../../support/cdp/index.mjs';

// Saves `serverUrl` as the address, starts the client (`env`: more environment) and waits for the
// server's login page in the main window. `navigations` gets every address the main frame commits.
// Answers {client, browser, page, mainWindow}.
export async function startOnLogin(serverUrl, { env, navigations } = {}) {
  const dir = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify({ baseUrl: serverUrl }));
  const client = await startClient(env ? { env } : {});
  const browser = await client.connect();
  const page = await findPage(browser, (u) => u.startsWith('orvane://') || u.startsWith('http'));
  if (navigations) page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navigations.push(frame.url()); });
  await waitForUrl(page, `${serverUrl}/login`);
  const [mainWindow] = await findWindows({ pid: client.pid, name: '^Orvane$' });
  assert.ok(mainWindow, 'the main window is on the display');
  await activate(mainWindow);
  return { client, browser, page, mainWindow };
}

// What the client says about its question before a link opens another program, with
// QUESTION_LOG_RULE in QT_LOGGING_RULES: when the hold of a question began ("the hold began"),
// and which key presses the hold took ("key press held back: Return").
export const QUESTION_LOG_RULE = 'tavrix.question.debug=true';
export const questionTrace = (client) => client.err.split('\n')
  .filter((l) => l.startsWith('tavrix.question: ')).map((l) => l.slice('tavrix.question: '.length));

// Until the question asked after the trace held `traceMark` lines has had "Открыть" painted and the
// hold's half second has passed since: from then on a key or click answers it.
export async function pastTheHold(client, traceMark) {
  await poll('the hold of the question', () => questionTrace(client).slice(traceMark).includes('the hold began'), { timeout: 15_000 });
  await sleep(700);
}
