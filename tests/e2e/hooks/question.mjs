// The question about a link to another program, as windows of the client on the display.
import { findWindows, poll, key, activate, activeWindow } from '../../support/cdp/index.mjs';

const QUESTION = '^Ссылка на другую программу$';

// The client's questions about links (only those on the screen with visibleOnly).
export const questionsOf = (client, visibleOnly = false) => findWindows({ pid: client.pid, name: QUESTION, visibleOnly });

export async function withKeyboard(box) {
  if (await activeWindow() !== box) await activate(box);
  await poll('the question has the keyboard', async () => await activeWindow() === box, { timeout: 5_000 });
}

// A question a failed test left open would hold the window's input for every later one. A key
// pressed within the question's first half second answers nothing, so Escape is pressed again
// until the question is gone.
export async function noQuestionLeftOf(client) {
  await poll('no question left', async () => {
    const boxes = await questionsOf(client, true);
    for (const box of boxes) {
      await withKeyboard(box);
      await key('Escape');
    }
    if (boxes.length) {
      await poll('the question answered', async () => (await questionsOf(client)).length === 0, { timeout: 1_500 })
        .catch(() => {});
    }
    return (await questionsOf(client)).length === 0;
  }, { timeout: 20_000 });
}
