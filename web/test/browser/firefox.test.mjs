// The demo page in Debian's Firefox ESR, driven by Puppeteer over WebDriver
// BiDi, against the service staged by the build of VASQUILL_TEST_CLI: the
// same flow as in Chromium (demo-flow.mjs).  Each Firefox has a profile of
// its own.  A trusting one runs with the service's home as its home, on a
// profile there that the home's profiles.ini lists as Firefox ESR writes it
// (~/.config/mozilla/firefox), laid out before the service starts: the
// service registers its local CA in that profile's cert9.db at its start, and
// Firefox trusts it from there, with every certificate check in force.  One
// on a profile no profiles.ini lists does not reach the service, and a CA of
// the service's form vouches for 127.0.0.1 and localhost alone.
// The demo page counts as a public site (Firefox's address-space override
// for its address), so Firefox's Local Network Access applies to it: the
// page is granted "loopback-network" through WebDriver BiDi, as a user
// allows a bank's page to reach this device.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { cli, serviceHome } from '../staged.mjs';
import { enrolAndSign, pageProblems, serviceAndDemoAroundTests, waitUntil } from './demo-flow.mjs';

const FIREFOX = '/usr/bin/firefox-esr';
// How Firefox reports a probe of a port where nothing listens.
const UNANSWERED_PROBE = /^Cross-Origin Request Blocked: .* https:\/\/127\.0\.0\.1:511[0-4]\/\. \(Reason: CORS request did not succeed\)/;
const TRUST_CERTIFICATE = fileURLToPath(new URL('../../../scripts/trust-certificate', import.meta.url));
// Skipped only when no staged build is given (a run by hand); the build gives one,
// and scripts/deps installs Firefox ESR and puppeteer-core.
const skip = cli ? false : 'VASQUILL_TEST_CLI is not set';

const serial = `FFX${process.pid}`;
const work = mkdtempSync(path.join(os.tmpdir(), 'vasquill-firefox-'));
const browsers = [];

// The profiles listed in the service's home, each in a folder of Firefox's
// naming (a prefix, a dot and the profile's name).
const firefoxFolder = path.join(serviceHome, '.config', 'mozilla', 'firefox');
const listedProfiles = ['trusting', 'not-allowed'];
const listedProfileFolder = (name) => path.join(firefoxFolder, `vasquill.${name}`);

// Lays out the listed profiles (empty folders) and their profiles.ini, as
// Firefox writes it, for the service to find at its start.
function listProfiles() {
  rmSync(firefoxFolder, { recursive: true, force: true });
  const sections = listedProfiles.map((name, index) => {
    mkdirSync(listedProfileFolder(name), { recursive: true });
    return `[Profile${index}]\nName=${name}\nIsRelative=1\nPath=${path.basename(listedProfileFolder(name))}\n`;
  });
  writeFileSync(path.join(firefoxFolder, 'profiles.ini'),
    `${sections.join('\n')}\n[General]\nStartWithLastProfile=1\nVersion=2\n`);
}

const running = serviceAndDemoAroundTests({
  skip, work, serial, browsers, beforeService: listProfiles, alsoRemove: [firefoxFolder],
});

// Makes the Firefox of `profile` trust the CA `anchor` as the service
// registers its own: in the profile's NSS database, for TLS servers.
function trustAnchor(home, profile, anchor) {
  execFileSync(TRUST_CERTIFICATE, [anchor, profile], { env: { ...process.env, HOME: home }, stdio: 'pipe' });
}

// A Firefox kept quiet (no first-run pages, no telemetry; certificate checks
// stay as they are), that treats the demo page as public and, when
// `allowed`, lets it reach the loopback service.  A `listed` one runs on its
// profile in the service's home; any other has a home folder and a profile
// of its own, which no profiles.ini lists, and `trust(home, profile)`, when
// given, runs before it starts.
async function firefox(name, { listed = false, trust, allowed }) {
  let home = serviceHome;
  let profile = listedProfileFolder(name);
  if (!listed) {
    home = path.join(work, name);
    profile = path.join(home, 'unlisted-profile');
    mkdirSync(profile, { recursive: true });
    trust?.(home, profile);
  }
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    userDataDir: profile,
    env: { ...process.env, HOME: home },
    defaultViewport: { width: 1100, height: 1400 },
    extraPrefsFirefox: {
      'network.lna.address_space.public.override': new URL(running.demo.url).host,
      'browser.aboutwelcome.enabled': false,
      'datareporting.usage.uploadEnabled': false,
      'toolkit.telemetry.enabled': false,
      'toolkit.telemetry.unified': false,
      'app.normandy.enabled': false,
      'app.shield.optoutstudies.enabled': false,
    },
  });
  browsers.push(browser);
  if (allowed) {
    await browser.defaultBrowserContext().setPermission(new URL(running.demo.url).origin,
      { permission: { name: 'loopback-network' }, state: 'granted' });
  }
  const page = (await browser.pages())[0] ?? (await browser.newPage());
  const problems = pageProblems(page, UNANSWERED_PROBE);
  return { page, problems };
}

test('enrolment and signing in the demo page in Firefox ESR', { skip, timeout: 240000 }, async () => {
  const { page, problems } = await firefox('trusting', { listed: true, allowed: true });
  await enrolAndSign(page, {
    demoUrl: running.demo.url, servicePort: running.service.port, serial, work, screenshot: 'web-demo-firefox.png',
  });
  assert.deepEqual(problems, []);
});

// Each of the two is needed: the certificate trusted, and the page allowed
// to reach the loopback service (the client says ENOSERVICE where the
// browser does not tell it was blocked).
const unreached = [
  { name: 'untrusting', allowed: true, says: /ENOSERVICE.*certificate/s,
    what: 'on a profile the service did not register in' },
  { name: 'not-allowed', listed: true, allowed: false, says: /ENOSERVICE|ELOCALNETWORK/,
    what: 'that does not let the page reach the loopback service' },
];
for (const { name, what, says, ...setting } of unreached) {
  test(`a Firefox ${what} does not reach it`, { skip, timeout: 60000 }, async () => {
    const { page } = await firefox(name, setting);
    await page.goto(running.demo.url);
    await waitUntil(page, () => document.getElementById('address').textContent === 'not found');
    assert.match(await page.evaluate(() => document.getElementById('messages').textContent), says);
  });
}

// The trusted CA is the anchor of Firefox's trust: its name constraints let
// it vouch for 127.0.0.1 and localhost alone.  A CA of the service's form,
// made here, is trusted; a server that presents a certificate for 127.0.0.1
// it issued is reached, one whose certificate it issued also names another
// host is refused.
test('a local CA of the service\'s form vouches for 127.0.0.1 and localhost alone', { skip, timeout: 60000 }, async () => {
  const folder = path.join(work, 'vouching');
  mkdirSync(folder);
  const openssl = (...args) => execFileSync('openssl', args, { cwd: folder, stdio: 'pipe' });
  const newKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-noenc'];
  openssl('req', '-x509', ...newKey, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/O=Vasquill/CN=Vasquill local CA 00112233aabbccdd', '-addext', 'basicConstraints=critical,CA:TRUE,pathlen:0',
    '-addext', 'keyUsage=critical,keyCertSign',
    '-addext', 'nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost');
  const issue = (name, altNames) => openssl('req', '-x509', ...newKey, '-keyout', `${name}.key`, '-out', `${name}.pem`,
    '-days', '2', '-subj', '/CN=127.0.0.1', '-CA', 'ca.pem', '-CAkey', 'ca.key',
    '-addext', 'basicConstraints=critical,CA:FALSE', '-addext', 'keyUsage=critical,digitalSignature',
    '-addext', 'extendedKeyUsage=serverAuth', '-addext', `subjectAltName=${altNames}`);
  issue('loopback', 'IP:127.0.0.1,DNS:localhost');
  issue('elsewhere', 'IP:127.0.0.1,DNS:bank.example');
  const read = (name) => readFileSync(path.join(folder, name), 'utf8');
  const { page } = await firefox('vouching',
    { trust: (home, profile) => trustAnchor(home, profile, path.join(folder, 'ca.pem')), allowed: false });

  const presented = [
    { key: read('loopback.key'), cert: read('loopback.pem') + read('ca.pem'), reached: true },
    { key: read('elsewhere.key'), cert: read('elsewhere.pem') + read('ca.pem'), reached: false },
  ];
  for (const { key, cert, reached } of presented) {
    const server = https.createServer({ key, cert }, (request, response) => response.end('reached'));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      const outcome = await page.goto(`https://127.0.0.1:${server.address().port}/`).then(
        async () => page.evaluate(() => document.body.textContent),
        (error) => error.message);
      if (reached) assert.equal(outcome, 'reached');
      else assert.match(outcome, /NS_ERROR_MODULE_SECURITY/);
    } finally {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
  }
});
