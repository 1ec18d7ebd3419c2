// The browser's part of the installed package's desktop test
// (packaging/test_desktop.sh, which installs the package into a Debian
// system tree and starts the service as the customer's login item):
//
//   node installed-chromium.mjs CHROMIUM PROFILE PORT SERIAL
//
// CHROMIUM runs the tree's Chromium as the customer, PROFILE is its profile
// folder, PORT the service's port and SERIAL the virtual key to make (the
// script checks its file).  The demo page, served from this machine and
// treated as a public site, reaches the service with the Local Network
// Access permission granted and no certificate flag: the customer's Chromium
// trusts the service as the service registered itself.  The screenshot goes
// to VASQUILL_TEST_ARTIFACTS.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDemoServer } from '../../demo/server.mjs';
import { launchChromium } from './chromium.mjs';
import { enrolAndSign } from './demo-flow.mjs';

const [chromium, profile, port, serial] = process.argv.slice(2);
const work = mkdtempSync(path.join(os.tmpdir(), 'vasquill-installed-'));
let demo;
let context;

after(async () => {
  await context?.close().catch(() => {});
  await demo?.close();
  rmSync(work, { recursive: true, force: true });
});

test('the customer\'s Chromium enrols and signs on the demo page', { timeout: 240000 }, async () => {
  demo = await startDemoServer({ port: 0 });
  let page;
  let problems;
  ({ context, page, problems } = await launchChromium({
    executablePath: chromium, userDataDir: profile, env: { PATH: process.env.PATH }, demoUrl: demo.url,
    localNetworkAccess: true,
  }));
  try {
    await enrolAndSign(page, {
      demoUrl: demo.url, servicePort: Number(port), serial, work, screenshot: 'installed-chromium.png', keyStore: null,
    });
  } catch (error) {
    console.log(`the page's messages:\n${await page.locator('#messages').textContent()}`);
    throw error;
  }
  assert.equal(await page.locator('#local-network').textContent(), 'allowed');
  assert.deepEqual(problems, []);
});
