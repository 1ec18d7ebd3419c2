// The demo page with PKCS#11 tokens, in Debian's Chromium driven by
// Playwright, against the service staged by the build of VASQUILL_TEST_CLI.
// The test makes SoftHSM2 tokens (tests/support/make_p11_tokens.sh: an EC
// P-256 key and an RSA-2048 key, each with its certificate, and an empty
// token), which the service finds through p11-kit's proxy module with
// SOFTHSM2_CONF in its environment.  The page lists them all, with label and serial, beside a virtual
// key of the software UKey, shows each token's certificate subject and signs
// with it; node's crypto checks the signature once more against the
// certificate the test wrote on the token.  The browser has the service's
// home as its home, so it trusts the service's local CA through the NSS store
// the service registered it in, and treats the demo page as a public site whose Local Network
// Access is granted, as web.browser_demo's first browser does.  The
// screenshot goes to VASQUILL_TEST_ARTIFACTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { X509Certificate, verify } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cli, serviceHome } from '../staged.mjs';
import { launchChromium } from './chromium.mjs';
import { artifacts, serviceAndDemoAroundTests, waitUntil } from './demo-flow.mjs';

const CHROMIUM = '/usr/bin/chromium';
const fromHere = (file) => fileURLToPath(new URL(file, import.meta.url));
// Skipped only when no staged build is given (a run by hand).
const skip = cli ? false : 'VASQUILL_TEST_CLI is not set';
const serial = `WEBP11${process.pid}`;
const work = mkdtempSync(path.join(os.tmpdir(), 'vasquill-browser-p11-'));
const tokens = path.join(work, 'p11');
const SOFTHSM2_CONF = path.join(tokens, 'softhsm2.conf');
if (!skip) execFileSync(fromHere('../../../tests/support/make_p11_tokens.sh'), [tokens], { stdio: 'pipe' });
const contexts = [];
const running = serviceAndDemoAroundTests({ skip, work, serial, browsers: contexts, env: { SOFTHSM2_CONF } });

// Each token's serial by its label, as SoftHSM2 tells them.
function tokenSerials() {
  const slots = execFileSync('softhsm2-util', ['--show-slots'], { env: { ...process.env, SOFTHSM2_CONF }, encoding: 'utf8' });
  return Object.fromEntries([...slots.matchAll(/Serial number: *(\w+)\n[^]*?Label: *(\S+)/g)].map(([, sn, label]) => [label, sn]));
}

const value = (page, selector) => page.evaluate((s) => document.querySelector(s).value, selector);
const text = (page, selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);

test('the page lists PKCS#11 tokens beside the software UKey\'s keys and signs with each', { skip, timeout: 240000 }, async () => {
  const { context, page, problems } = await launchChromium({
    executablePath: CHROMIUM, userDataDir: path.join(work, 'profile'), env: { ...process.env, HOME: serviceHome },
    demoUrl: running.demo.url, localNetworkAccess: true,
  });
  contexts.push(context);

  await page.goto(running.demo.url);
  await waitUntil(page, () => document.getElementById('components').textContent !== '–');
  await page.click('#load');
  await waitUntil(page, () => document.getElementById('adapter').textContent === 'loaded');
  await page.locator('#serial').fill(serial);
  await page.click('#create-key');
  // The step ends by choosing the new key again: choosing a token before then
  // would be undone.
  await waitUntil(page, (s) =>
    document.getElementById('keys').value === s && !document.getElementById('create-key').disabled, serial);

  // One list, a group per vendor; each token as "label (serial)".
  const serials = tokenSerials();
  const groups = await page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll('#keys optgroup')].map((group) =>
      [group.label, [...group.children].map((option) => option.textContent).sort()])));
  assert.deepEqual(Object.keys(groups), ['Software UKey (vendor test)', 'PKCS#11 tokens (vendor p11)']);
  assert.ok(groups['Software UKey (vendor test)'].includes(serial));
  assert.deepEqual(groups['PKCS#11 tokens (vendor p11)'],
    Object.entries(serials).map(([label, sn]) => `${label} (${sn})`).sort());
  assert.ok(serials.ectoken && serials.rsatoken);

  const data = '转账 100.00 元 to Bob, ref 4711 <b>&amp;</b>';
  await page.locator('#text').fill(data);
  const rows = [
    { token: 'ectoken', certificate: 'ec-sign.der', subject: 'CN=Alice,O=Example Bank' },
    { token: 'rsatoken', certificate: 'rsa-sign.der', subject: 'CN=Bob' },
  ];
  for (const row of rows) {
    const certificate = readFileSync(path.join(tokens, row.certificate));
    await page.locator('#keys').selectOption({ label: `${row.token} (${serials[row.token]})` });
    await waitUntil(page, (s) => document.getElementById('certificate-subject').textContent === s, row.subject);
    assert.equal(await value(page, '#certificate'), certificate.toString('base64'), row.token);
    assert.equal(await page.locator('#enrol').isDisabled(), true, row.token);

    await page.click('#sign');
    await waitUntil(page, () => /ok|bad/.test(document.getElementById('verified').className), undefined, 60000);
    assert.equal(await page.evaluate(() => document.getElementById('verified').className), 'state ok', await text(page, '#messages'));
    assert.equal(await text(page, '#verified'), `✔ verified: signed by ${row.subject}, the token's own certificate`);
    const signature = Buffer.from(await value(page, '#signature'), 'base64');
    const { publicKey } = new X509Certificate(certificate);
    assert.equal(verify('sha256', Buffer.from(data), publicKey, signature), true, row.token);
    assert.equal(verify('sha256', Buffer.from(`${data} `), publicKey, signature), false, row.token);
  }

  mkdirSync(artifacts, { recursive: true });
  const picture = path.join(artifacts, 'web-demo-p11.png');
  await page.screenshot({ path: picture, fullPage: true });
  console.log(`screenshot: ${picture}`);
  assert.deepEqual(problems, []);
});
