import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  NativeBackend, formatBytes, formatDuration, normalizeExitSnapshot, normalizeLogEntry, normalizeLogExport,
  normalizePhysicalInterfaces,
  normalizeProfile, normalizeRepairResult, normalizeState, normalizeStatus, normalizeWindowActivity, toNumber,
} from '../src/backend.js';

test('profiles with snake_case or PascalCase keys read as the camelCase ones', () => {
  const snake = normalizeProfile({ server_host: 'a.example', server_port: '8443', verify_cert: false, dns: '1.1.1.1, ,8.8.8.8', set_default_route: 'false', remember_password: 1 });
  assert.equal(snake.server, 'a.example');
  assert.equal(snake.port, 8443);
  assert.equal(snake.verifyCertificate, false);
  assert.deepEqual(snake.dnsServers, ['1.1.1.1', '8.8.8.8']);
  assert.equal(snake.setDefaultRoute, false);
  assert.equal(snake.rememberPassword, true);
  const pascal = normalizeProfile(JSON.stringify({ ServerHost: 'b.example', ServerPort: 443, VerifyCert: false, Username: 'bob', MTU: 1400 }));
  assert.deepEqual([pascal.server, pascal.verifyCertificate, pascal.username, pascal.mtu], ['b.example', false, 'bob', 1400]);
});

test('profile defaults, language and interface fallbacks', () => {
  const p = normalizeProfile('not json');
  assert.deepEqual([p.id, p.name, p.port, p.mtu, p.routeMetric, p.verifyCertificate, p.language], ['default', 'Default', 443, 1450, 100, true, 'zh-CN']);
  assert.equal('manageIPv6' in p, false);
  assert.equal('baseConfig' in p, false);
  for (const [lang, want] of [['en', 'en'], ['EN', 'zh-CN'], ['fr', 'zh-CN']]) assert.equal(normalizeProfile({ language: lang }).language, want);
  assert.equal(normalizeProfile({ baseConfig: { physical_interface: ' en7 ' } }).physicalInterface, 'en7');
  assert.equal(normalizeProfile({ manageIPv6: 'junk' }).manageIPv6, true);
  assert.equal(normalizeProfile({ port: 'abc' }).port, 443);
});

test('statuses normalise by words', () => {
  const rows = [['Configuring Network', 'configuring_network'], ['configuring', 'configuring_network'], ['CONFIGURINGNETWORK', 'configuring_network'],
    [' connected ', 'connected'], ['dis-connected', 'disconnected'], ['paused', 'disconnected'], [undefined, 'disconnected']];
  for (const [input, want] of rows) assert.equal(normalizeStatus(input), want, String(input));
  const s = normalizeState({ State: 'error', local_ip: '10.0.0.2', received_bytes: 5, Error: 'boom', CleanupRequired: true });
  assert.deepEqual([s.status, s.assignedIP, s.bytesIn, s.error, s.cleanupRequired], ['error', '10.0.0.2', 5, 'boom', true]);
});

test('log entries keep only positive safe integer sequences', () => {
  for (const seq of [0, -1, 1.5, '3', 2 ** 53]) assert.equal('sequence' in normalizeLogEntry({ message: 'x', sequence: seq }), false, String(seq));
  const e = normalizeLogEntry({ Level: 'WARN', time: 't1', text: 'hi', sequence: 7 });
  assert.deepEqual(e, { timestamp: 't1', level: 'warn', message: 'hi', sequence: 7 });
  assert.equal(normalizeLogEntry({ level: 'trace' }).level, 'info');
  const fixed = () => new Date('2026-01-02T03:04:05Z');
  assert.deepEqual(normalizeLogEntry('plain', fixed), { timestamp: '2026-01-02T03:04:05.000Z', level: 'info', message: 'plain' });
});

test('a log entry keeps its texts in both languages only when the controller sent both', () => {
  const both = { en: 'VPN connected', 'zh-CN': 'VPN 已连接' };
  assert.deepEqual(normalizeLogEntry({ message: 'VPN connected', texts: both, sequence: 1 }).texts, both);
  for (const texts of [undefined, null, 'VPN 已连接', { en: 'VPN connected' }, { en: 1, 'zh-CN': 'x' }, []]) {
    assert.equal('texts' in normalizeLogEntry({ message: 'VPN connected', texts }), false, JSON.stringify(texts));
  }
});

test('window activity and exit snapshots that fail validation are dropped', () => {
  for (const revision of [-1, 2.5, '3']) assert.equal(normalizeWindowActivity({ visible: true, revision }), undefined);
  assert.equal(normalizeWindowActivity({ visible: 'yes', revision: 1 }), undefined);
  assert.deepEqual(normalizeWindowActivity({ visible: false, revision: 4 }), { visible: false, revision: 4, nativeStatus: '' });
  const snap = { state: 'in_use', sequence: 2, runID: 'r', sessions: 3, bytesIn: 1, bytesOut: 2 };
  assert.equal(normalizeExitSnapshot(snap).sessions, 1);
  assert.equal(normalizeExitSnapshot({ ...snap, state: 'flying' }), undefined);
  assert.equal(normalizeExitSnapshot({ ...snap, bytesIn: -1 }), undefined);
  assert.equal('code' in normalizeExitSnapshot(snap), false);
});

test('physical interfaces: real names accepted, virtual and repeated ones dropped', () => {
  const guid = '0a1b2c3d-0000-1111-2222-333344445555';
  const names = ['en0', 'bridge0', 'Ethernet', guid, 'utun3', 'lo0', 'awdl0', 'ap1', 'p2p0', '0eth', 'en0', 'tap1'];
  const out = normalizePhysicalInterfaces([...names.map((name) => ({ name, available: name === 'en0' ? true : 'true' })), 'junk']);
  assert.deepEqual(out.map((i) => i.name), ['en0', 'bridge0', 'Ethernet', guid]);
  assert.deepEqual(out[0], { name: 'en0', serviceName: 'en0', ipAddress: '', gateway: '', available: true, automatic: false });
  assert.equal(out[1].available, false);
  assert.deepEqual(normalizePhysicalInterfaces({ name: 'en0' }), []);
});

test('repair results from text or record', () => {
  assert.deepEqual(normalizeRepairResult('done', true), { success: true, dryRun: true, message: 'done', actions: [] });
  assert.deepEqual(normalizeRepairResult({ Success: false, dry_run: false, Actions: 'a, b' }, true), { success: false, dryRun: false, message: '', actions: ['a', 'b'] });
  const zh = { message: '网络修复完成', actions: ['步骤'] };
  const en = { message: 'Network repair completed', actions: ['step'] };
  const sent = { success: true, dryRun: false, message: en.message, actions: en.actions, texts: { en, 'zh-CN': zh } };
  assert.deepEqual(normalizeRepairResult(sent, false).texts, { en, 'zh-CN': zh });
  // Texts of one language only, or not of the shape, are left out.
  assert.equal('texts' in normalizeRepairResult({ ...sent, texts: { en } }, false), false);
  assert.equal('texts' in normalizeRepairResult({ ...sent, texts: { en, 'zh-CN': { message: 'x', actions: [1] } } }, false), false);
});

test('a log export gives its path and the bytes it left out', async () => {
  const rows = [
    [{ path: '/tmp/a.log', omittedBytes: 4096 }, { path: '/tmp/a.log', omittedBytes: 4096 }],
    [{ path: '/tmp/a.log', omittedBytes: 0 }, { path: '/tmp/a.log', omittedBytes: 0 }],
    ['/tmp/b.log', { path: '/tmp/b.log', omittedBytes: 0 }],
    [{ path: '/tmp/c.log', omittedBytes: -3 }, { path: '/tmp/c.log', omittedBytes: 0 }],
    [{ path: '/tmp/c.log', omittedBytes: 'many' }, { path: '/tmp/c.log', omittedBytes: 0 }],
  ];
  for (const [sent, want] of rows) assert.deepEqual(normalizeLogExport(sent), want, JSON.stringify(sent));
  const b = new NativeBackend({ ExportLogs: (path) => ({ path: `/chosen${path}.log`, omittedBytes: 9 }) }, undefined);
  assert.deepEqual(await b.exportLogs(), { path: '/chosen.log', omittedBytes: 9 }, 'the dialog chooses: no path is sent');
});

test('byte counts and durations format for the status card', () => {
  const rows = [[0, '0 B'], [-5, '0 B'], [NaN, '0 B'], [512, '512 B'], [1536, '1.50 KB'], [12.3 * 1024 * 1024, '12.3 MB'], [150 * 1024 * 1024, '150 MB'], [2 ** 50, '1024 TB']];
  for (const [n, want] of rows) assert.equal(formatBytes(n), want, String(n));
  const now = Date.parse('2026-01-02T03:00:00Z');
  assert.equal(formatDuration('', now), '—');
  assert.equal(formatDuration('garbage', now), '—');
  assert.equal(formatDuration('2026-01-02T03:00:01Z', now), '—');
  assert.equal(formatDuration(new Date(now - ((27 * 3600 + 3 * 60 + 9) * 1000)).toISOString(), now), '27:03:09');
  assert.equal(toNumber('12', 0), 12);
});

test('the native backend forwards to the bound methods with fallbacks for optional ones', async () => {
  const calls = [];
  const api = {
    Connect: (r) => { calls.push(r); return null; },
    ListProfiles: () => [{ server_host: 'x' }, 'junk'],
    RepairNetwork: (d) => 'ok',
  };
  const b = new NativeBackend(api, undefined);
  await b.connect({ profile: { id: 'p', server: 's' }, password: 'pw', rememberPassword: true });
  assert.deepEqual(calls[0], { profile: { id: 'p', server: 's' }, password: 'pw', rememberPassword: true }, 'the profile goes once');
  assert.deepEqual((await b.listProfiles()).map((p) => p.server), ['x', '']);
  assert.deepEqual(await b.getRuntimeInfo(), { platform: 'windows', version: '1.2.27' });
  assert.deepEqual(await b.getWindowActivityState(), { visible: true, revision: 0, nativeStatus: 'unsupported' });
  assert.deepEqual(await b.getRecentLogs(), []);
  assert.equal((await b.getNetworkExitSnapshot()).code, 'unsupported_platform');
  await assert.rejects(b.loginNetworkExit({}), { message: 'unsupported_platform' });
  await assert.rejects(b.startNetworkExit(true), { message: 'unsupported_platform' });
  await assert.rejects(b.lanPairPublicKey(), { message: 'LAN public key pairing requires an updated desktop client.' });
  assert.deepEqual(await b.repairNetwork(true), { success: true, dryRun: true, message: 'ok', actions: [] });
  assert.deepEqual(await b.listPhysicalInterfaces(), []);
});

test('native events are normalised and bad activity payloads dropped; unsubscribe falls back to EventsOff', () => {
  const handlers = {};
  const offs = [];
  const runtime = { EventsOn: (n, cb) => { handlers[n] = cb; }, EventsOff: (n) => offs.push(n) };
  const b = new NativeBackend({}, runtime);
  const states = [];
  const acts = [];
  const off = b.onState((s) => states.push(s));
  b.onWindowActivity((a) => acts.push(a));
  handlers['vpn:state']({ Status: 'Connected' });
  handlers['gui:visibility']({ visible: true, revision: -1 });
  handlers['gui:visibility']({ visible: false, revision: 1 });
  assert.equal(states[0].status, 'connected');
  assert.deepEqual(acts, [{ visible: false, revision: 1, nativeStatus: '' }]);
  off();
  assert.deepEqual(offs, ['vpn:state']);
});
