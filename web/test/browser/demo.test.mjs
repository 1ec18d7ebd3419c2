// The demo page in Debian's Chromium, driven by Playwright, against the
// service staged by the build of VASQUILL_TEST_CLI: find the service, load the
// adapter, create a virtual key, enrol it with the demo CA, sign, and see the
// signature verified; then the same client over JSONP.  A trusting browser
// runs as its user's Chromium does, with the service's home as its home: it
// trusts the service's local CA (which vouches for 127.0.0.1 and localhost
// alone) through the NSS database ~/.local/share/pki/nssdb as the service
// made and filled it at its start, with every certificate check of the
// browser in force.  A browser with an empty home of its own does not reach
// the service.
// Every browser treats the demo page as a public site, as a bank's page is
// (Chromium's --ip-address-space-overrides), so that Local Network Access
// applies: the page reaches the service only where the permission is
// granted, and is told ELOCALNETWORK where it is not.
// The screenshot goes to VASQUILL_TEST_ARTIFACTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { cli, serviceHome } from '../staged.mjs';
import { launchChromium } from './chromium.mjs';
import { enrolAndSign, serviceAndDemoAroundTests } from './demo-flow.mjs';

const CHROMIUM = '/usr/bin/chromium';
// Skipped only when no staged build is given (a run by hand); the build gives one,
// and scripts/deps installs Chromium and playwright-core.
const skip = cli ? false : 'VASQUILL_TEST_CLI is not set';
const serial = `WEB${process.pid}`;
const work = mkdtempSync(path.join(os.tmpdir(), 'vasquill-browser-'));
const contexts = [];
const running = serviceAndDemoAroundTests({ skip, work, serial, browsers: contexts });

// A browser with a profile of its own, for which the demo page is a public
// site; a trusting one has the service's home, an untrusting one an empty
// home of its own, and localNetworkAccess grants the demo page the
// permission to reach the service, as a user who allows it when asked.
async function browser(name, { trustService = false, localNetworkAccess = false } = {}) {
  let home = serviceHome;
  if (!trustService) {
    home = path.join(work, `${name}-home`);
    mkdirSync(home);
  }
  const { context, page, problems } = await launchChromium({
    executablePath: CHROMIUM, userDataDir: path.join(work, name), env: { ...process.env, HOME: home },
    demoUrl: running.demo.url, localNetworkAccess,
  });
  contexts.push(context);
  return { page, problems };
}

test('enrolment and signing in the demo page', { skip, timeout: 240000 }, async () => {
  const { page, problems } = await browser('trusting', { trustService: true, localNetworkAccess: true });
  await enrolAndSign(page, {
    demoUrl: running.demo.url, servicePort: running.service.port, serial, work, screenshot: 'web-demo.png',
  });
  assert.equal(await page.locator('#local-network').textContent(), 'allowed');
  assert.deepEqual(problems, []);
});

test('a browser that does not trust the service\'s certificate does not reach it', { skip, timeout: 60000 }, async () => {
  const { page } = await browser('untrusting', { localNetworkAccess: true });
  await page.goto(running.demo.url);
  await page.waitForFunction(() => document.getElementById('address').textContent === 'not found', null, { timeout: 30000 });
  assert.match(await page.locator('#messages').textContent(), /ENOSERVICE.*certificate/s);
});

test('without Local Network Access the page is told ELOCALNETWORK, over both transports', { skip, timeout: 60000 }, async () => {
  const { page } = await browser('blocked', { trustService: true });
  await page.goto(running.demo.url);
  await page.waitForFunction(() => document.getElementById('address').textContent === 'not found', null, { timeout: 30000 });
  assert.match(await page.locator('#messages').textContent(), /ELOCALNETWORK: .*allow this site access to devices on the local network/);
  // The page shows the permission as the browser reports its changes.
  await page.waitForFunction(() => document.getElementById('local-network').className === 'state bad');
  assert.match(await page.locator('#local-network').textContent(), /^blocked: allow this site access to devices on the local network/);
  const failures = await page.evaluate(async () => {
    const { VasquillClient } = await import('/vasquill-client.js');
    const failure = (transport) => new VasquillClient({ transport }).getVersion().then(
      () => 'reached the service', (error) => `${error.source} ${error.code}`);
    return [await failure('post'), await failure('jsonp')];
  });
  assert.deepEqual(failures, ['transport ELOCALNETWORK', 'transport ELOCALNETWORK']);
});
