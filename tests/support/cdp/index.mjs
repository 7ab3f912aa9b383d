// The end-to-end tools in one import:
//   import { startClient, startFakeServer, findPage, waitFor, invoke, ... } from '<rel>/tests/support/cdp/index.mjs';
export * from './lib/proc.mjs';
export * from './lib/env.mjs';
export * from './lib/browser.mjs';
export * from './lib/client.mjs';
export * from './lib/fake-server.mjs';
export * from './lib/x11.mjs';
export * from './lib/wav.mjs';
export * from './lib/standin.mjs';
export * from './lib/desktop-services.mjs';
