// The demo page: every step a bank page takes with a UKey, through
// vasquill-client.js, with the software UKey's virtual keys and the PKCS#11
// tokens side by side: the same calls reach either, by vendor.  Texts from
// the service and the key are shown with textContent only, never as HTML.
import { VasquillClient, VasquillError, TransportCode, loopbackPermissionStatus } from './vasquill-client.js';

const $ = (id) => document.getElementById(id);
// The vendors the page lists, in this order.  `hashType` is the Sign
// call's nHashType (1 SGD_SM3: SM2 with SM3; 2: SHA-256, ECDSA or RSA) and
// `check` the demo server's name of that hash.  `demoCa`: the key enrols
// with the demo CA (which issues SM2 certificates) and its certificate must
// be the demo CA's; a token's certificate comes from a CA of its own, which
// the demo does not know, so only its signature is checked.  `labels`: its
// keys are shown by label (GetLabel) beside their serial.
const VENDORS = {
  test: { group: 'Software UKey (vendor test)', hashType: 1, check: 'sm3', demoCa: true, labels: false },
  p11: { group: 'PKCS#11 tokens (vendor p11)', hashType: 2, check: 'sha256', demoCa: false, labels: true },
};
// The result code of a key that holds no certificate of the type asked.
const NO_CERTIFICATE = 0x0b000011;
let client;

function say(text, kind = 'info') {
  const item = document.createElement('li');
  item.textContent = `${new Date().toLocaleTimeString()} ${text}`;
  item.className = kind;
  $('messages').prepend(item);
}

function describe(error) {
  if (!(error instanceof VasquillError)) return String(error?.message ?? error);
  if (error.code === TransportCode.LOCAL_NETWORK) return `${error.code}: ${error.text}`;
  if (error.code === TransportCode.NO_SERVICE || error.code === TransportCode.NETWORK) {
    return `${error.code}: ${error.text}. Is the service running (scripts/run)? This browser must trust its ` +
      'certificate: see what scripts/run prints.';
  }
  return `${error.source === 'ukey' ? 'the key answered' : 'the service answered'} ${error.code}: ${error.text}`;
}

function setState(id, text, kind) {
  $(id).textContent = text;
  $(id).className = `state ${kind ?? ''}`;
}

// Runs one step with its button disabled meanwhile; failures are shown.
async function step(button, what, work) {
  button.disabled = true;
  try {
    const result = await work();
    say(`${what}: done`, 'ok');
    return result;
  } catch (error) {
    say(`${what} failed: ${describe(error)}`, 'error');
    throw error;
  } finally {
    button.disabled = false;
  }
}

async function connect() {
  const transport = document.querySelector('input[name=transport]:checked').value;
  client = new VasquillClient({ transport });
  $('address').textContent = 'looking for the service on ports 5110-5114…';
  try {
    const port = await client.findService();
    $('address').textContent = `https://127.0.0.1:${port} (${transport === 'post' ? 'form POST' : 'JSONP GET'})`;
    $('version').textContent = await client.getVersion();
    $('components').textContent = (await client.listComponents()).join(', ') || '(none)';
    $('load').disabled = false;
    say(`found the service on port ${port}`, 'ok');
  } catch (error) {
    $('address').textContent = 'not found';
    say(describe(error), 'error');
    // The browser's refusal may come before it tells the page of the change.
    if (error.code === 'ELOCALNETWORK') showLocalNetworkAccess();
  }
}

// The browser's Local Network Access permission of this page, which a
// public page needs to reach the service on this computer, and what to do.
const LOCAL_NETWORK_STATES = {
  granted: ['allowed', 'ok'],
  prompt: ['not decided yet: when the browser asks whether this site may reach devices on the local network, ' +
    'allow it (a page served from this computer needs no permission)'],
  denied: ['blocked: allow this site access to devices on the local network in its site settings ' +
    '(the icon left of the address), then find the service again', 'bad'],
};

// Shows the permission as the browser tells it now; gives its status
// object, or null where the browser knows no such permission.
async function showLocalNetworkAccess() {
  const status = await loopbackPermissionStatus();
  if (!status) setState('local-network', 'not asked by this browser');
  else setState('local-network', ...(LOCAL_NETWORK_STATES[status.state] ?? [status.state]));
  return status;
}

// Shows the permission, and looks for the service again once it is granted.
async function watchLocalNetworkAccess() {
  const status = await showLocalNetworkAccess();
  status?.addEventListener('change', () => {
    showLocalNetworkAccess();
    if (status.state === 'granted') connect();
  });
}

// The keys of one vendor as options (value: the serial).
async function vendorKeys(vendor) {
  const { value } = await client.invoke('GetPrintNumber', {}, vendor);
  const serials = value ? value.split(',') : [];
  return Promise.all(serials.map(async (szSN) => {
    const text = VENDORS[vendor].labels ? `${(await client.invoke('GetLabel', { szSN }, vendor)).value} (${szSN})` : szSN;
    const option = new Option(text, szSN);
    option.dataset.vendor = vendor;
    return option;
  }));
}

// Lists every vendor's keys, one group each; a vendor that fails is told
// and left out.  Keeps the chosen key, else shows the one now chosen.
async function refreshKeys() {
  const select = $('keys');
  const chosen = selectedKey();
  const groups = [];
  for (const [vendor, { group }] of Object.entries(VENDORS)) {
    try {
      const options = await vendorKeys(vendor);
      say(`${group}: ${options.map((option) => option.text).join(', ') || 'none'}`);
      const element = document.createElement('optgroup');
      element.label = group;
      element.append(...options);
      groups.push(element);
    } catch (error) {
      say(`${group}: not listed: ${describe(error)}`, 'error');
    }
  }
  select.replaceChildren(...groups);
  const again = keyOption(chosen);
  if (again) again.selected = true;
  select.disabled = select.options.length === 0;
  if (!again) await showKey();
}

// A key is {vendor, szSN}; its option in the list carries both.
const keyOf = (option) => (option ? { vendor: option.dataset.vendor, szSN: option.value } : null);
const sameKey = (a, b) => a?.vendor === b?.vendor && a?.szSN === b?.szSN;
const keyOption = (key) => [...$('keys').options].find((option) => sameKey(keyOf(option), key));
const selectedKey = () => keyOf($('keys').selectedOptions[0]);

// Shows the chosen key's signing certificate and what it can do: sign once
// it holds a certificate, enrol where its vendor can.
async function showKey() {
  const key = selectedKey();
  $('sign').disabled = true;
  $('enrol').disabled = !key || !VENDORS[key.vendor].demoCa;
  $('certificate').value = '';
  $('certificate-subject').textContent = '–';
  setState('verified', '–');
  if (!key) return;
  const kind = { szSN: key.szSN, certType: 1, keyType: 1 };
  try {
    const certificate = (await client.invoke('GetCert', kind, key.vendor)).value;
    const subject = (await client.invoke('GetCertDN', kind, key.vendor)).value;
    // Another key may have been chosen meanwhile.
    if (!sameKey(selectedKey(), key)) return;
    $('certificate').value = certificate;
    $('certificate-subject').textContent = subject;
    $('sign').disabled = false;
  } catch (error) {
    const none = error instanceof VasquillError && error.code === NO_CERTIFICATE;
    say(`${key.szSN}: ${none ? 'no signing certificate yet' : `its certificate is not readable: ${describe(error)}`}`,
      none ? 'info' : 'error');
  }
}

function randomSerial() {
  const digits = crypto.getRandomValues(new Uint32Array(1))[0] % 10000;
  return `DEMO${String(digits).padStart(4, '0')}`;
}

async function postJson(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`the demo server: ${answer.error}`);
  return answer;
}

window.addEventListener('DOMContentLoaded', () => {
  $('serial').value = randomSerial();
  for (const radio of document.querySelectorAll('input[name=transport]')) radio.addEventListener('change', connect);
  $('find').addEventListener('click', connect);

  $('load').addEventListener('click', () =>
    step($('load'), 'loading tarven_ukey', async () => {
      await client.loadComponent('tarven_ukey');
      setState('adapter', 'loaded', 'ok');
      $('refresh-keys').disabled = false;
      $('create-key').disabled = false;
      await refreshKeys();
    }).catch(() => setState('adapter', 'not loaded', 'bad')));

  $('refresh-keys').addEventListener('click', () => step($('refresh-keys'), 'listing the keys', refreshKeys).catch(() => {}));

  $('create-key').addEventListener('click', () =>
    step($('create-key'), 'creating the key', async () => {
      const serial = $('serial').value.trim();
      const key = { vendor: 'test', szSN: serial };
      if (keyOption(key) && !confirm(`Key ${serial} exists: reset it? Its keys and certificates are lost.`)) return;
      await client.invoke('InitUKey', { szSN: serial }, 'test');
      await refreshKeys();
      keyOption(key).selected = true;
      await showKey();
      $('serial').value = randomSerial();
    }).catch(() => {}));

  $('enrol').addEventListener('click', () =>
    step($('enrol'), 'enrolment', async () => {
      const { vendor, szSN } = selectedKey();
      setState('verified', '–');
      const request = await client.invoke('GenerateCertRequest', { szSN, szRequestInfo: $('subject').value }, vendor);
      say(`${szSN}: certificate request made`);
      const issued = await postJson('/api/issue', { request: request.value });
      say(`the demo CA issued a certificate for ${issued.subject}`);
      await client.invoke('ImportX509Cert', { szSN, szCert: issued.certificate }, vendor);
      const kind = { szSN, certType: 1, keyType: 1 };
      const certificate = (await client.invoke('GetCert', kind, vendor)).value;
      if (certificate !== issued.certificate) throw new Error('the certificate read back is not the one imported');
      $('certificate').value = certificate;
      $('certificate-subject').textContent = (await client.invoke('GetCertDN', kind, vendor)).value;
      $('sign').disabled = false;
    }).catch(() => {}));

  $('keys').addEventListener('change', () => showKey());

  $('sign').addEventListener('click', () =>
    step($('sign'), 'signing', async () => {
      const { vendor, szSN } = selectedKey();
      const { hashType, check: hash, demoCa } = VENDORS[vendor];
      const data = $('text').value;
      setState('verified', 'checking…');
      $('signature').value = '';
      const signed = await client.invoke('Sign', {
        szSN, nHashType: hashType, nFlag: 0, szData: data, szWarningMsg: 'Vasquill demo: sign this text?',
      }, vendor);
      $('signature').value = signed.value;
      // The certificate as the key holds it now, read back for the check.
      const certificate = (await client.invoke('GetCert', { szSN, certType: 1, keyType: 1 }, vendor)).value;
      $('certificate').value = certificate;
      const check = await postJson('/api/verify', { certificate, data, signature: signed.value, hash });
      if (check.verified) setState('verified', `✔ verified: signed by ${check.subject}, certificate of the demo CA`, 'ok');
      else if (check.signed && !demoCa) setState('verified', `✔ verified: signed by ${check.subject}, the token's own certificate`, 'ok');
      else setState('verified', `✘ not verified (signature ${check.signed ? 'ok' : 'wrong'}, certificate ${check.issued ? 'of the demo CA' : 'unknown'})`, 'bad');
    }).catch(() => setState('verified', '✘ no signature', 'bad')));

  watchLocalNetworkAccess();
  connect();
});
