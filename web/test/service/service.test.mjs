// The client against the real service staged by the build of VASQUILL_TEST_CLI: its
// envelopes are accepted over both transports, a tampered one is not, and an
// adapter call reaches the software UKey driver.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { VasquillClient, buildEnvelope, encodeQueryValue } from '../../vasquill-client.js';
import { cli, httpsRequest, startService, trustingDocument, trustingFetch } from '../staged.mjs';

// Skipped only when no staged build is given (a run by hand); the build gives one.
const skip = cli ? false : 'VASQUILL_TEST_CLI is not set';
let service;
before(async () => {
  if (!skip) service = await startService();
});
after(async () => {
  await service?.stop();
});

const clients = () => [
  ['post', new VasquillClient({ fetch: trustingFetch, ports: [service.port] })],
  ['jsonp', new VasquillClient({ transport: 'jsonp', document: trustingDocument(), ports: [service.port] })],
];

test('an envelope the service accepts, and one it refuses', { skip }, async () => {
  const base = `https://127.0.0.1:${service.port}`;
  const get = (envelope) => httpsRequest(`${base}/?jsoncallback=cb&str=${encodeQueryValue(envelope)}`);
  const accepted = await get(buildEnvelope('{"pcode":5,"errcode":-901}'));
  assert.equal(accepted.status, 200);
  assert.equal(accepted.body, 'cb({"ecode":0,"errormessage":"组件库不存在"}\n)');
  const envelope = JSON.parse(buildEnvelope('{"pcode":4}'));
  envelope.rankey = envelope.rankey.slice(1) + 'x';
  assert.equal((await get(JSON.stringify(envelope))).body, 'cb({"ecode":-2,"message":"未定义错误码"}\n)');
  const worked = '{"rankey":"k7Rq2ZpX9vLmT4sWb8NcYe3H","datab":"PCQxDnaYPhM1XULsuUSPYOupqywa3vaI0YZ0qpKq6ao=","datac":"eyJwY29kZSI6NH0="}';
  assert.equal(buildEnvelope('{"pcode":4}', { rankey: 'k7Rq2ZpX9vLmT4sWb8NcYe3H' }), worked);
  assert.equal((await get(worked)).body, 'cb({"ecode":0,"message":"成功","version":"1.0.0.0"}\n)');
});

test('every command helper over POST and JSONP', { skip }, async () => {
  for (const [transport, client] of clients()) {
    assert.equal(await client.findService(), service.port, transport);
    assert.equal(await client.getVersion(), '1.0.0.0', transport);
    assert.equal(await client.getErrorMessage(-913), '传入Json参数错误（缺少functionid和parameters）', transport);
    assert.ok((await client.listComponents()).includes('tarven_ukey.dylib'), transport);
    assert.match(await client.getComponentMd5('tarven_ukey'), /^[0-9a-f]{32}$/, transport);
    await client.setLog(false);
    assert.equal(await client.getLogStatus(), false, transport);
    await assert.rejects(client.getComponentMd5('no_such_component'), (e) => e.code === -901 && e.text === '组件库不存在');
    await assert.rejects(client.loadComponent('tarven_ukey', 1), (e) => e.code === -903 && e.source === 'service');
    await client.loadComponent('tarven_ukey');
    const vendor = await client.invoke('GetVendorInfo', { nFlag: 1 }, 'test');
    assert.deepEqual(vendor, { ret: 0, errormessage: '成功', value: 'Vasquill software UKey', values: ['Vasquill software UKey'] });
    assert.equal((await client.invoke('GetErrorMsg', { nErrorNo: 0x0b00000b }, 'test')).value, 'PIN码错误');
    await assert.rejects(client.invoke('GetLabel', { szSN: 'SK0001' }, 'nobody'), (e) => e.code === -925 && e.source === 'service');
    await assert.rejects(client.invoke('GetLabel', {}, 'test'), (e) => e.code === -926);
    await assert.rejects(client.invoke('NoSuchFunction', {}, 'test'), (e) => e.code === -928 && e.source === 'ukey');
    await assert.rejects(client.invoke('GetLabel', { szSN: 'bad serial!' }, 'test'), (e) => e.code === 0x0b000004 && e.text === 'UKey序列号无效');
    // Texts outside ASCII travel both ways unchanged.
    const label = await client.invoke('GetErrorMsg', { nErrorNo: 0x0b000014 }, 'test');
    assert.equal(label.value, '证书请求主题格式错误');
  }
  // Unloaded once, at the end: loading the adapter again after a driver call
  // ends the service (its SM2 code leaves a callback in OpenSSL that
  // dlclose unmaps), a fault of the adapter's own.
  const [, client] = clients()[0];
  await client.unloadComponent();
  await assert.rejects(client.unloadComponent(), (e) => e.code === -902 && e.source === 'service');
});
