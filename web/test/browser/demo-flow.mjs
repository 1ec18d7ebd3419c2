// The demo page's whole flow as a user goes through it, and what it runs
// against, for every browser test: find the service, load the adapter,
// create a virtual key, enrol it with the demo CA, sign, see the signature
// verified, check it once more with OpenSSL, and repeat calls over JSONP.  It
// drives the page only through the calls Playwright's and Puppeteer's pages
// share (evaluate, click, locator().fill, screenshot, the console and
// pageerror events), so the same steps run in Chromium and in Firefox.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { removeSoftKey, softKeyStore, startService } from '../staged.mjs';
import { startDemoServer } from '../../demo/server.mjs';

export const artifacts = process.env.VASQUILL_TEST_ARTIFACTS ?? path.join(os.tmpdir(), 'vasquill-test-artifacts');

// For the tests of one file: before them, the staged service, whose
// software UKey gets its PIN (123456) and every approval from a program in
// the scratch folder `work`, and the demo server on a free port, as
// `.service` and `.demo` of the object given back; after them, every browser
// in `browsers` (each with close()) is closed, both servers end, the virtual
// key `serial`, `work` and the folders in `alsoRemove` are removed.  `env`
// adds variables to the service's environment.  `beforeService`, when given,
// runs before the service starts, to lay out what the service is to find in
// its home.  Nothing starts when `skip` is set.
export function serviceAndDemoAroundTests({ skip, work, serial, browsers, env = {}, beforeService, alsoRemove = [] }) {
  const running = {};
  before(async () => {
    if (skip) return;
    beforeService?.();
    const askpass = path.join(work, 'askpass.sh');
    writeFileSync(askpass, '#!/bin/sh\necho 123456\n');
    chmodSync(askpass, 0o755);
    running.service = await startService({ ...env, VASQUILL_SOFTKEY_ASKPASS: askpass });
    running.demo = await startDemoServer({ port: 0 });
  });
  after(async () => {
    for (const browser of browsers) await browser.close().catch(() => {});
    await running.demo?.close();
    if (running.service) {
      await running.service.stop();
      removeSoftKey(serial);
    }
    for (const folder of skip ? [work] : [work, ...alsoRemove]) rmSync(folder, { recursive: true, force: true });
  });
  return running;
}

// Collects the page's uncaught errors and console errors, except those that
// `expected` matches (the browser's report of a probe of a port where
// nothing listens): the returned array is filled as they come.
export function pageProblems(page, expected) {
  const problems = [];
  page.on('pageerror', (error) => {
    if (!expected.test(error.message)) problems.push(`page error: ${error.message}`);
  });
  page.on('console', (message) => {
    if (message.type() === 'error' && !expected.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  return problems;
}

// Resolves once condition(arg), run in the page, is true; else fails with
// the page's messages.
export async function waitUntil(page, condition, arg, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!(await page.evaluate(condition, arg))) {
    if (Date.now() > end) {
      const messages = await page.evaluate(() => document.getElementById('messages')?.textContent);
      throw new Error(`timed out after ${timeout} ms waiting for ${condition}; the page says: ${messages}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const text = (page, selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);
const value = (page, selector) => page.evaluate((s) => document.querySelector(s).value, selector);

// True when OpenSSL verifies the SM2 signature (Base64 of DER) of `data`
// with the public key of the certificate (Base64 of DER).
function opensslVerifies(work, certificate, signature, data) {
  writeFileSync(path.join(work, 'certificate.der'), Buffer.from(certificate, 'base64'));
  writeFileSync(path.join(work, 'signature.der'), Buffer.from(signature, 'base64'));
  writeFileSync(path.join(work, 'data'), data);
  execFileSync('openssl', ['x509', '-inform', 'DER', '-in', 'certificate.der', '-pubkey', '-noout', '-out', 'public.pem'], { cwd: work });
  try {
    execFileSync('openssl', ['dgst', '-sm3', '-verify', 'public.pem', '-sigopt', 'distid:1234567812345678',
      '-signature', 'signature.der', 'data'], { cwd: work, stdio: 'pipe' });
    return true;
  } catch {
    return false;
  }
}

// The flow on `page` at the demo page `demoUrl`, against the service on
// `servicePort`, with a new virtual key `serial`; `work` is a scratch folder
// and `screenshot` the file name of the page's picture in the artifacts.
// `keyStore` is where the new key's file must appear (the staged service's
// store by default; null where the caller checks it itself).
export async function enrolAndSign(page, {
  demoUrl, servicePort, serial, work, screenshot, keyStore = softKeyStore(serial),
}) {
  await page.goto(demoUrl);

  // The page shows the version, then the components, once it has found the
  // service.
  await waitUntil(page, () => document.getElementById('components').textContent !== '–');
  assert.equal(await text(page, '#version'), '1.0.0.0');
  assert.match(await text(page, '#address'), new RegExp(`^https://127\\.0\\.0\\.1:${servicePort} \\(form POST\\)$`));
  assert.match(await text(page, '#components'), /tarven_ukey/);

  await page.click('#load');
  await waitUntil(page, () => document.getElementById('adapter').textContent === 'loaded');

  await page.locator('#serial').fill(serial);
  await page.click('#create-key');
  await waitUntil(page, (s) => document.getElementById('keys').value === s, serial);
  if (keyStore) assert.ok(existsSync(keyStore));

  await page.locator('#subject').fill('CN=Web Tester,O=Example Bank,C=CN');
  await page.click('#enrol');
  await waitUntil(page, () => document.getElementById('certificate-subject').textContent !== '–', undefined, 60000);
  assert.equal(await text(page, '#certificate-subject'), 'CN=Web Tester,O=Example Bank,C=CN');

  const data = '转账 100.00 元 to Bob, ref 4711 <b>&amp;</b>';
  await page.locator('#text').fill(data);
  await page.click('#sign');
  await waitUntil(page, () => /ok|bad/.test(document.getElementById('verified').className), undefined, 60000);
  assert.equal(await page.evaluate(() => document.getElementById('verified').className), 'state ok',
    await text(page, '#messages'));
  assert.match(await text(page, '#verified'), /^✔ verified: signed by CN=Web Tester,O=Example Bank,C=CN/);

  // The signature checked here too, with OpenSSL against the certificate
  // the key holds, and refused for another text.
  const signature = await value(page, '#signature');
  const certificate = await value(page, '#certificate');
  assert.equal(opensslVerifies(work, certificate, signature, data), true);
  assert.equal(opensslVerifies(work, certificate, signature, data + ' '), false);

  mkdirSync(artifacts, { recursive: true });
  const picture = path.join(artifacts, screenshot);
  await page.screenshot({ path: picture, fullPage: true });
  console.log(`screenshot: ${picture}`);

  // The same client over JSONP: script elements with unique callbacks, none
  // left behind afterwards.
  await page.click('input[value=jsonp]');
  await waitUntil(page, () => /JSONP GET/.test(document.getElementById('address').textContent));
  const jsonp = await page.evaluate(async (sn) => {
    const { VasquillClient } = await import('/vasquill-client.js');
    const client = new VasquillClient({ transport: 'jsonp' });
    const version = await client.getVersion();
    const serials = (await client.invoke('GetPrintNumber', {}, 'test')).value.split(',');
    const certificate = (await client.invoke('GetCert', { szSN: sn, certType: 1, keyType: 1 }, 'test')).value;
    let refused;
    try {
      await client.invoke('GetCert', { szSN: sn, certType: 2, keyType: 1 }, 'test');
    } catch (error) {
      refused = { code: error.code, text: error.text };
    }
    return {
      version, serials, certificate, refused,
      leftovers: Object.keys(window).filter((key) => key.startsWith('vasquill_')).length,
      scripts: document.querySelectorAll('script[src^="https://127.0.0.1"]').length,
    };
  }, serial);
  assert.equal(jsonp.version, '1.0.0.0');
  assert.ok(jsonp.serials.includes(serial));
  assert.equal(jsonp.certificate, certificate);
  assert.deepEqual(jsonp.refused, { code: 0x0b000011, text: 'UKey中没有对应的证书' });
  assert.deepEqual([jsonp.leftovers, jsonp.scripts], [0, 0]);
}
