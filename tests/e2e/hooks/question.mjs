// The question about a link to another program, as windows of the client on the display.
import { findWindows, poll, key, activate, activeWindow } from '../../support/cdp/index.mjs';

const QUESTION = '^Ссылка на другую программу$';

// The client's questions about links (only those on the screen with visibleOnly).
export const questionsOf = (client, visibleOnly = false) => findWindows({ pid: client.pid, name: QUESTION, visibleOnly });

export async function withKeyboard(box) {
  if (await activeWindow() !== box) await activate(box);
  await poll('the question has the keyboard', async () => await activeWindow() === box, { timeout: 5_000 });
}

// A question a failed test left open would hold the window's input for every later one.
export async function noQuestionLeftOf(client) {
  for (const box of await questionsOf(client, true)) {
    await withKeyboard(box);
    await key('Escape');
  }
  await poll('no question left', async () => (await questionsOf(client)).length === 0, { timeout: 10_000 });
}
