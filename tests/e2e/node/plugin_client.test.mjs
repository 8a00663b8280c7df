// Interop with a second, independent gRPC client: all eight operations over both socket kinds.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {existsSync, mkdtempSync, rmSync} from 'node:fs';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

const binary = process.env.CORVEL_PLUGIN_BINARY;
// What runs the binary when it cannot run by itself (wine for a Windows build), and why Unix-domain
// sockets cannot be used, if they cannot.
const commandPrefix = (process.env.CORVEL_PLUGIN_COMMAND_PREFIX || '').split(' ').filter(Boolean);
const noUnixSockets = process.env.CORVEL_PLUGIN_NO_UNIX_SOCKETS || false;
const protoPath = fileURLToPath(new URL('../../../protocol/plugin.proto', import.meta.url));
const definition = protoLoader.loadSync(protoPath, {
  keepCase: true, longs: Number, enums: String, defaults: true, includeDirs: ['/usr/include'],
});
const {Plugin} = grpc.loadPackageDefinition(definition).mozilla.mcpd.plugins.v1;
const toolPath = '/api/v1/servers/corvel/tools/corvel_status';
const auditLine = '{"event":"corvel.tool.request","version":"v2.3.0","method":"POST",' +
    '"tool":"corvel_status"}\n';

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitFor(predicate, what) {
  for (let i = 0; i < 1000; i++) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const call = (client, method, request) => new Promise((resolve, reject) => {
  client[method](request, {deadline: Date.now() + 10000}, (error, answer) =>
    error ? reject(error) : resolve(answer));
});

async function checkAllOperations(network) {
  const dir = mkdtempSync(join(tmpdir(), 'corvel-js-'));
  const address = network === 'unix' ? join(dir, 'plugin.sock') : `127.0.0.1:${await freePort()}`;
  const command = [...commandPrefix, binary, '--network', network, '--address', address];
  const child = spawn(command[0], command.slice(1), {stdio: ['ignore', 'pipe', 'pipe']});
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  try {
    const target = network === 'unix' ? `unix:${address}` : address;
    const client = new Plugin(target, grpc.credentials.createInsecure());
    await waitFor(() => call(client, 'CheckHealth', {}).then(() => true, () => false), 'health');

    assert.deepEqual(await call(client, 'GetMetadata', {}), {
      name: 'corvel-mcpd-plugin', version: 'v2.3.0',
      description: 'Metadata-only audit telemetry for corvel tool requests',
      commit_hash: '', build_date: '',
    });
    assert.deepEqual(await call(client, 'GetCapabilities', {}), {flows: ['FLOW_REQUEST']});
    assert.deepEqual(await call(client, 'Configure', {
      telemetry: {otlp_endpoint: 'e', service_name: 's', environment: 'x', sample_ratio: 1},
      custom_config: {a: 'b'},
    }), {});
    assert.deepEqual(await call(client, 'CheckReady', {}), {});

    const body = Buffer.from([0, 1, 0xff]);
    const verdict = await call(client, 'HandleRequest', {
      method: 'POST', path: toolPath, url: `http://h:1${toolPath}?x=1`, request_uri: toolPath,
      headers: {accept: '*/*'}, body,
    });
    assert.equal(verdict.continue, true);
    assert.equal(verdict.status_code, 0);
    assert.deepEqual(verdict.headers, {accept: '*/*'});
    assert.deepEqual(verdict.body, body);
    assert.equal(verdict.modified_request, null);

    const response = await call(client, 'HandleResponse', {
      status_code: 503, headers: {r: '1'}, body: Buffer.from('no'), continue: false,
      modified_request: {method: 'GET'},
    });
    assert.equal(response.continue, true);
    assert.equal(response.status_code, 503);
    assert.deepEqual(response.headers, {r: '1'});
    assert.equal(response.body.toString(), 'no');
    assert.equal(response.modified_request, null);

    assert.deepEqual(await call(client, 'Stop', {}), {});
    assert.equal(await exited, 0);
    client.close();
    assert.equal(stderr, auditLine);
    if (network === 'unix') assert.equal(existsSync(address), false);
  } finally {
    child.kill('SIGKILL');
    rmSync(dir, {recursive: true, force: true});
  }
}

test('all eight operations over a Unix-domain socket', {skip: noUnixSockets},
     () => checkAllOperations('unix'));
test('all eight operations over TCP', () => checkAllOperations('tcp'));
