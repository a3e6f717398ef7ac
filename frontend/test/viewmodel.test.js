import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  acceptLog, canStopLocalLANGateway, controlsState, credentialHint, filterLogs, footerNoticeKey, formatLogTime,
  gatewayReportText, interfaceHint, interfaceOptions, logEntryText, logExportNotice, logLineText, logMessageText,
  mergeLogs, profileFromForm, profileReadiness, refusedNumberFields, repairAllowed, repairResultText,
  runtimeBadgeKey, savedPasswordApplies, typedFieldInvalid, validateProfile,
} from '../src/viewmodel.js';
import { translatorFor } from '../src/i18n.js';
import { fieldsRefusedBy, firstFailingRule } from '../src/validation.js';
import { defaultState } from '../src/backend.js';

const en = translatorFor('en');
const state = (change) => ({ ...defaultState, ...change });

test('the main action per status', () => {
  const rows = [
    ['disconnected', false, 'connectNow', false, false],
    ['connecting', true, 'disconnect', false, true],
    ['connected', true, 'disconnect', false, true],
    ['disconnecting', false, 'disconnecting', true, true],
    ['error', false, 'connectNow', false, false],
  ];
  for (const [status, disconnects, label, disabled, locked] of rows) {
    const c = controlsState(state({ status }), false);
    assert.deepEqual([c.actionDisconnect, c.actionLabel.key, c.actionDisabled, c.locked], [disconnects, label, disabled, locked], status);
  }
  const cleanup = controlsState(state({ cleanupRequired: true }), false);
  assert.deepEqual([cleanup.actionDisconnect, cleanup.locked], [true, true]);
  assert.equal(controlsState(state({}), true).actionDisabled, true);
});

test('repair is allowed only when idle without pending clean-up', () => {
  assert.equal(repairAllowed(state({})), true);
  assert.equal(repairAllowed(state({ status: 'error' })), true);
  assert.equal(repairAllowed(state({ cleanupRequired: true })), false);
  assert.equal(repairAllowed(state({ status: 'connected' })), false);
});

test('the idle card knows what is still missing', () => {
  const rows = [
    [{ server: '', username: 'u', password: 'p' }, 'incomplete'],
    [{ server: 'vpn.example.com', username: '  ', password: 'p' }, 'incomplete'],
    [{ server: 'vpn.example.com', username: 'u', password: '' }, 'password'],
    [{ server: 'vpn.example.com', username: 'u', password: '', credentialAvailable: true }, 'ready'],
    [{ server: 'vpn.example.com', username: 'u', password: 'p' }, 'ready'],
  ];
  for (const [form, want] of rows) assert.equal(profileReadiness(form), want, JSON.stringify(form));
});

test('a session log line is shown without its own time and level', () => {
  const rows = [
    ['[2026-12-14 17:22:26] [WARN ] [CONN ] Heartbeat response timeout', '[CONN] Heartbeat response timeout'],
    ['[2026-12-14 17:22:26] [INFO ] Disconnected', 'Disconnected'],
    ['[2026-12-14 17:22:26] ERROR: All 5 reconnect attempts failed', 'All 5 reconnect attempts failed'],
    ['VPN connected', 'VPN connected'],
    ['[note] kept as written', '[note] kept as written'],
  ];
  for (const [line, want] of rows) assert.equal(logMessageText(line), want);
});

// The controller sends a line in both languages when the catalogue wrote
// its words: the window shows the one of its language, the session's head
// taken off as for any line; a raw line stays as it came.
test('a log line reads in the window language when the controller sent it in both', () => {
  const session = {
    message: '[2026-12-14 17:22:26] [ERROR] PPP协商失败: PPP authentication failed: CHAP authentication failed',
    texts: {
      en: '[2026-12-14 17:22:26] [ERROR] PPP negotiation failed: PPP authentication failed: CHAP authentication failed',
      'zh-CN': '[2026-12-14 17:22:26] [ERROR] PPP协商失败: PPP authentication failed: CHAP authentication failed',
    },
  };
  const rows = [
    [session, 'en', 'PPP negotiation failed: PPP authentication failed: CHAP authentication failed'],
    [session, 'zh-CN', 'PPP协商失败: PPP authentication failed: CHAP authentication failed'],
    [{ message: 'VPN connected', texts: { en: 'VPN connected', 'zh-CN': 'VPN 已连接' } }, 'zh-CN', 'VPN 已连接'],
    [{ message: 'GUI setup timing: stage=connect_total elapsed_ms=12 status=error' }, 'zh-CN',
      'GUI setup timing: stage=connect_total elapsed_ms=12 status=error'],
  ];
  for (const [entry, language, want] of rows) assert.equal(logLineText(entry, language), want, `${language}: ${entry.message}`);
});

// The drawer's line: the level word too is in the window's language, so
// that a Chinese line carries no English the controller did not send.
test('a log entry is listed with its level, time and text in the window language', () => {
  const entry = {
    level: 'error', timestamp: '2026-12-14T17:22:26Z',
    message: '[2026-12-14 17:22:26] [ERROR] PPP协商失败: PPP authentication failed: CHAP authentication failed',
    texts: {
      en: '[2026-12-14 17:22:26] [ERROR] PPP negotiation failed: PPP authentication failed: CHAP authentication failed',
      'zh-CN': '[2026-12-14 17:22:26] [ERROR] PPP协商失败: PPP认证失败: CHAP认证失败',
    },
  };
  const time = (language) => formatLogTime(entry.timestamp, language);
  assert.equal(logEntryText(entry, 'zh-CN'), `错误 ${time('zh-CN')} PPP协商失败: PPP认证失败: CHAP认证失败`);
  assert.equal(logEntryText(entry, 'en'),
    `ERROR ${time('en')} PPP negotiation failed: PPP authentication failed: CHAP authentication failed`);
  for (const [level, word] of [['warn', '警告'], ['info', '信息'], ['debug', '调试'], ['trace', '跟踪'], ['INFO', 'INFO']]) {
    assert.ok(logEntryText({ ...entry, level }, 'zh-CN').startsWith(`${word} `), level);
  }
});

test('a repair result reads in the window language when the controller sent it so', () => {
  const result = {
    message: 'Network repair preview completed', actions: ['Current system DNS (live): [192.168.1.1]'],
    texts: {
      en: { message: 'Network repair preview completed', actions: ['Current system DNS (live): [192.168.1.1]'] },
      'zh-CN': { message: '网络修复预览完成', actions: ['当前系统DNS (live): [192.168.1.1]'] },
    },
  };
  assert.deepEqual(repairResultText(result, 'zh-CN'), result.texts['zh-CN']);
  assert.deepEqual(repairResultText(result, 'en'), result.texts.en);
  const plain = { message: 'done', actions: ['a'] };
  assert.deepEqual(repairResultText(plain, 'zh-CN'), { message: 'done', actions: ['a'] });
});

test('log intake: cleared sequences stay hidden, late entries merge in order, 200 kept', () => {
  let marks = { latestLogSequence: 0, clearedLogSequence: 0 };
  let logs = [];
  const take = (e) => { const r = acceptLog(logs, e, marks); logs = r.logs; marks = { ...marks, latestLogSequence: r.latestLogSequence }; };
  take({ sequence: 1, message: 'a' });
  take({ sequence: 3, message: 'c' });
  take({ sequence: 2, message: 'b' });
  take({ sequence: 3, message: 'c' });
  assert.deepEqual(logs.map((e) => e.message), ['a', 'b', 'c']);
  // clear, then a replayed old entry stays away while new and unsequenced ones show
  marks = { latestLogSequence: marks.latestLogSequence, clearedLogSequence: marks.latestLogSequence };
  logs = [];
  take({ sequence: 2, message: 'b' });
  assert.deepEqual(logs, []);
  take({ sequence: 4, message: 'd' });
  take({ message: 'plain', timestamp: 't', level: 'info' });
  assert.deepEqual(logs.map((e) => e.message), ['d', 'plain']);
  const many = Array.from({ length: 250 }, (_, i) => ({ sequence: i + 1, message: String(i + 1) }));
  const merged = mergeLogs([], many, 0);
  assert.deepEqual([merged.length, merged[0].sequence, merged[199].sequence], [200, 51, 250]);
  assert.deepEqual(mergeLogs([{ timestamp: 't', level: 'info', message: 'x' }], [{ timestamp: 't', level: 'info', message: 'x' }], 0).length, 1);
});

test('log filter and times', () => {
  const logs = [{ level: 'debug', message: '1' }, { level: 'error', message: '2' }, { level: 'info', message: '3' }];
  assert.deepEqual(filterLogs(logs, 'all').map((e) => e.message), ['3', '2', '1']);
  assert.deepEqual(filterLogs(logs, 'error').map((e) => e.message), ['2']);
  assert.equal(formatLogTime('nonsense', 'en'), '--:--:--');
  assert.match(formatLogTime('2026-01-02T03:04:05Z', 'en'), /^\d\d:04:05$/);
});

test('connection form checks, first failure wins', () => {
  const good = {
    server: 's', port: 443, username: 'u', mtu: 1450, routeMetric: 100, maxReconnectTries: 5, reconnectDelay: 5,
    credentialAvailable: false, physicalInterface: '',
  };
  const rows = [
    [{ port: 0 }, {}, 'port', 'invalidPort'],
    [{ maxReconnectTries: NaN, reconnectDelay: 0 }, {}, 'reconnect-tries', 'invalidReconnectTries'],
    [{ reconnectDelay: 0 }, {}, 'reconnect-delay', 'invalidReconnectDelay'],
    [{ reconnectDelay: 0, routeMetric: -1 }, {}, 'route-metric', 'invalidRouteMetric'],
    [{ server: '', port: 0 }, {}, 'server', 'serverRequired'],
    [{ mtu: 575 }, {}, 'mtu', 'invalidMTU'],
    [{ routeMetric: 70000 }, {}, 'route-metric', 'invalidRouteMetric'],
    [{ port: 1.5 }, {}, 'port', 'invalidPort'],
    [{ username: '' }, {}, 'username', 'usernameRequired'],
    [{}, { connect: true }, 'password', 'passwordRequired'],
    [{ physicalInterface: 'en1' }, { connect: true, password: 'pw', interfaces: [{ name: 'en1', available: false }] }, 'physical-interface', 'networkInterfaceUnavailable'],
  ];
  for (const [change, opts, id, key] of rows) assert.deepEqual(validateProfile({ ...good, ...change }, opts), { id, key }, JSON.stringify(change));
  assert.equal(validateProfile(good, {}), undefined, 'saving without a password succeeds');
  assert.equal(validateProfile({ ...good, credentialAvailable: true }, { connect: true }), undefined);
  assert.equal(validateProfile({ ...good, physicalInterface: 'en1' }, { connect: true, password: 'p', interfaces: undefined }), undefined,
    'an unloaded list does not validate the choice');
});

// Save marks every number it refuses; only the first failure is focused
// and named (validateProfile).
test('every refused number of the connection form is named, in the form\'s order', () => {
  const good = { port: 443, maxReconnectTries: 5, reconnectDelay: 5, mtu: 1450, routeMetric: 100 };
  const rows = [
    [{}, []],
    [{ port: 0, mtu: 575, routeMetric: 70000 }, ['port', 'mtu', 'route-metric']],
    [{ mtu: NaN, reconnectDelay: NaN }, ['reconnect-delay', 'mtu']],
    [{ port: 1.5, maxReconnectTries: 101, reconnectDelay: 301, mtu: 65536, routeMetric: -1 },
      ['port', 'reconnect-tries', 'reconnect-delay', 'mtu', 'route-metric']],
  ];
  for (const [change, ids] of rows) assert.deepEqual(refusedNumberFields({ ...good, ...change }), ids, JSON.stringify(change));
});

test('a log export notice says how much of the log it left out, in the window language', () => {
  const en = translatorFor('en');
  const zh = translatorFor('zh-CN');
  assert.equal(logExportNotice({ path: '/tmp/a.log', omittedBytes: 0 }, en), '/tmp/a.log', 'the whole log: the path');
  assert.equal(logExportNotice({ path: '/tmp/a.log', omittedBytes: 8 * 1024 * 1024 + 17 }, en),
    'Logs exported to /tmp/a.log. The oldest 8.00 MB of the log were left out.');
  assert.equal(logExportNotice({ path: '/tmp/a.log', omittedBytes: 1536 }, zh), '日志已导出到 /tmp/a.log。最早的 1.50 KB 日志未包含在内。');
  // The path is the user's own text, taken as it is.
  assert.equal(logExportNotice({ path: '/x/{size} $& $1.log', omittedBytes: 512 }, en),
    'Logs exported to /x/{size} $& $1.log. The oldest 512 B of the log were left out.');
});

// A number field keeps what was typed, and the page reads it as the whole
// number it shows or as no number at all: never as another number ("-443"
// as 443, "4.43e2" as 4432 or 443), so nothing is saved that the user did
// not see.
test('a number field is read as the whole number it shows, anything else as no number', () => {
  const rows = [
    ['443', 443], [' 443 ', 443], ['0443', 443], ['\uff14\uff14\uff13', 443], ['0', 0],
    ['-443', NaN], ['-1', NaN], ['+443', NaN], ['4.43e2', NaN], ['443.0', NaN], ['1e3', NaN], ['0x1bb', NaN],
    ['44 3', NaN], ['443a', NaN], ['', NaN], ['  ', NaN],
  ];
  const form = (text) => ({ port: text, maxReconnectTries: text, reconnectDelay: text, mtu: text, routeMetric: text });
  for (const [text, want] of rows) {
    const p = profileFromForm({ id: 'x' }, form(text), 'en');
    for (const key of ['port', 'maxReconnectTries', 'reconnectDelay', 'mtu', 'routeMetric']) {
      assert.ok(Object.is(p[key], want), `${key} ${JSON.stringify(text)}: ${p[key]}`);
    }
  }
});

// Each number field's range: what is marked as typed is what Save refuses,
// with that field's message, and what Save takes is not marked.
test('a number field is marked as typed exactly when Save refuses it, with its own message', () => {
  const form = {
    server: 's', port: '443', username: 'u', mtu: '1450', routeMetric: '100', maxReconnectTries: '5', reconnectDelay: '5',
  };
  const fields = {
    port: ['port', 'invalidPort'], mtu: ['mtu', 'invalidMTU'], 'route-metric': ['routeMetric', 'invalidRouteMetric'],
    'reconnect-tries': ['maxReconnectTries', 'invalidReconnectTries'], 'reconnect-delay': ['reconnectDelay', 'invalidReconnectDelay'],
  };
  const rows = [
    // field, text, refused
    ['port', '0', true], ['port', '1', false], ['port', '65535', false], ['port', '65536', true],
    ['port', '-443', true], ['port', '4.43e2', true], ['port', ' 8443 ', false], ['port', '99999999', true],
    ['mtu', '575', true], ['mtu', '576', false], ['mtu', '65535', false], ['mtu', '65536', true], ['mtu', '1.4e3', true],
    ['route-metric', '0', false], ['route-metric', '65535', false], ['route-metric', '65536', true], ['route-metric', '-0', true],
    ['reconnect-tries', '0', false], ['reconnect-tries', '100', false], ['reconnect-tries', '101', true],
    ['reconnect-tries', '-1', true], ['reconnect-tries', '999', true],
    ['reconnect-delay', '0', true], ['reconnect-delay', '1', false], ['reconnect-delay', '300', false],
    ['reconnect-delay', '301', true], ['reconnect-delay', '-5', true], ['reconnect-delay', '2.5', true],
  ];
  for (const [id, text, refused] of rows) {
    const [formKey, key] = fields[id];
    const name = `${id} ${JSON.stringify(text)}`;
    assert.equal(typedFieldInvalid(id, text), refused, `${name}: marked as typed`);
    const failure = validateProfile(profileFromForm({ id: 'x' }, { ...form, [formKey]: text }, 'en'));
    assert.deepEqual(failure, refused ? { id, key } : undefined, `${name}: Save`);
  }
  for (const id of Object.keys(fields)) assert.equal(typedFieldInvalid(id, ''), undefined, `${id} emptied`);
  const rows2 = [
    ['server', ' vpn ', false], ['server', '  ', undefined], ['username', 'u', false],
    ['password', ' ', false], ['password', '', undefined], ['profile-name', '', undefined],
  ];
  for (const [id, text, want] of rows2) assert.equal(typedFieldInvalid(id, text), want, `${id} ${JSON.stringify(text)}`);
});

// The mark shown as the user types never disagrees with what Save then says
// of the field: a value Save refuses is marked, one it takes is not.
test('a field is marked as typed the way Save would judge it, an emptied one left as it was', () => {
  const good = { server: 's', port: 443, username: 'u', mtu: 1450, routeMetric: 100, maxReconnectTries: 5, reconnectDelay: 5 };
  const key = {
    port: 'port', mtu: 'mtu', 'route-metric': 'routeMetric', 'reconnect-tries': 'maxReconnectTries', 'reconnect-delay': 'reconnectDelay',
  };
  for (const id of Object.keys(key)) {
    for (const text of ['0', '1', '100', '101', '300', '301', '575', '576', '443', '65535', '65536', '99999999']) {
      const saveRefuses = validateProfile({ ...good, [key[id]]: Number(text) })?.id === id;
      assert.equal(typedFieldInvalid(id, text), saveRefuses, `${id} ${text}`);
    }
    assert.equal(typedFieldInvalid(id, ''), undefined, `${id} emptied`);
  }
});

// The advanced settings' number fields are judged by their rules: a value
// the rule refuses is marked as typed, and Save marks what the first
// failing rule refused, no more.
test('an advanced number field is marked as typed the way its rule judges it, and Save marks what the rule refused', () => {
  const dns = (fields) => ({ excludeRoutes: [], baseConfig: { dns_proxy: { enabled: true, ...fields } } });
  const paired = (port) => ({ excludeRoutes: [], baseConfig: { gateway: { mode: 'paired_services', pairing: { port } } } });
  const profiles = {
    'dns-cache-size': (v) => dns({ cache_size: v }),
    'dns-timeout': (v) => dns({ timeout_ms: v }),
    'gateway-pairing-port': paired,
  };
  for (const [id, profileWith] of Object.entries(profiles)) {
    for (const text of ['0', '00', '1', '3000', '65535', '65536', '99999999', `1${'0'.repeat(400)}`]) {
      const profile = profileWith(Number(text));
      const refused = fieldsRefusedBy(firstFailingRule(profile, 'en', 'darwin'), profile).includes(id);
      assert.equal(typedFieldInvalid(id, text), refused, `${id} ${text.slice(0, 12)}`);
    }
    assert.equal(typedFieldInvalid(id, ''), undefined, `${id} emptied`);
    const emptied = profileWith(NaN);
    assert.deepEqual(fieldsRefusedBy(firstFailingRule(emptied, 'en', 'darwin'), emptied), [id], `${id}: Save marks it emptied`);
  }
  const rows = [
    ['both DNS numbers refused', dns({ cache_size: 0, timeout_ms: NaN }), ['dns-cache-size', 'dns-timeout']],
    ['an earlier rule fails first', dns({ listen: 'localhost:53', cache_size: 0 }), []],
    ['the proxy off', { excludeRoutes: [], baseConfig: { dns_proxy: { enabled: false, cache_size: 0 } } }, []],
  ];
  for (const [name, profile, want] of rows) {
    assert.deepEqual(fieldsRefusedBy(firstFailingRule(profile, 'en', 'darwin'), profile), want, name);
  }
});

test('reading the form back into a profile', () => {
  const p = profileFromForm({ id: 'x', credentialAvailable: true, baseConfig: { keep: 1 } }, {
    name: '  ', server: ' s ', port: '8443', physicalInterface: 'en0', username: ' u ', rememberPassword: false,
    verifyCertificate: true, dnsServers: '1.1.1.1, ,9.9.9.9', mtu: '', routeMetric: '5', manageIPv6: false,
  }, 'en');
  assert.deepEqual([p.name, p.server, p.port, p.username, p.credentialAvailable, p.mtu, p.routeMetric, p.language],
    ['Profile', 's', 8443, 'u', false, NaN, 5, 'en']);
  assert.deepEqual(p.dnsServers, ['1.1.1.1', '9.9.9.9']);
  assert.deepEqual(p.baseConfig, { keep: 1, physical_interface: 'en0' });
  assert.equal(profileFromForm({ id: 'y' }, { physicalInterface: '' }, 'en').baseConfig, undefined);
});

// The controller keeps a remembered password under the profile's id, server
// (case and blanks aside), port (0 as 443) and user name: once the form is
// edited away from that, the password no longer applies and Connect needs one.
test('a saved password applies only to the server, port and user name it was saved for', () => {
  const saved = { id: 'local-test-server', server: '10.77.0.1', port: 443, username: 'vpnuser', credentialAvailable: true };
  const rows = [
    [{ server: '10.77.0.1', port: '443', username: 'vpnuser' }, true, true],
    [{ server: ' 10.77.0.1 ', port: '443', username: ' vpnuser ' }, true, true],
    [{ server: 'VPN.Example.TEST', port: '443', username: 'vpnuser' }, true, true, { server: 'vpn.example.test' }],
    [{ server: '10.77.0.1', port: '0', username: 'vpnuser' }, true, true],
    [{ server: '10.77.0.2', port: '443', username: 'vpnuser' }, true, false],
    [{ server: '10.77.0.1', port: '8443', username: 'vpnuser' }, true, false],
    [{ server: '10.77.0.1', port: '', username: 'vpnuser' }, true, false],
    [{ server: '10.77.0.1', port: '4.43e2', username: 'vpnuser' }, true, false],
    [{ server: '10.77.0.1', port: '443', username: 'VPNUSER' }, true, false],
    [{ server: '10.77.0.1', port: '443', username: 'vpnuser' }, false, false],
    [{ server: '10.77.0.1', port: '443', username: 'vpnuser' }, true, false, { credentialAvailable: false }],
  ];
  for (const [form, remember, want, change = {}] of rows) {
    assert.equal(savedPasswordApplies({ ...saved, ...change }, form, remember), want, JSON.stringify([form, remember, change]));
  }
  // Read back with an edited address, the profile has no password to offer:
  // the card asks for one and a connect without it is stopped in the form.
  const numbers = { mtu: '1450', routeMetric: '100', maxReconnectTries: '5', reconnectDelay: '5' };
  const edited = profileFromForm(saved, { ...saved, ...numbers, server: '10.77.0.9', port: '443', rememberPassword: true }, 'en');
  assert.equal(edited.credentialAvailable, false);
  assert.deepEqual(validateProfile(edited, { connect: true }), { id: 'password', key: 'passwordRequired' });
  assert.equal(profileReadiness({ ...edited, password: '' }), 'password');
  const same = profileFromForm(saved, { ...saved, ...numbers, port: '443', rememberPassword: true }, 'en');
  assert.equal(same.credentialAvailable, true);
  assert.equal(validateProfile(same, { connect: true }), undefined);
});

test('interface picker options and hints', () => {
  const list = [
    { name: 'en0', serviceName: 'Ethernet', ipAddress: '192.0.2.10', gateway: '192.0.2.1', available: true, automatic: true },
    { name: 'en1', serviceName: 'Wi-Fi', ipAddress: '', gateway: '', available: false, automatic: false },
  ];
  assert.deepEqual(interfaceOptions(list, 'en9', 'en'), [
    { value: 'en0', label: 'Ethernet (en0)', disabled: false },
    { value: 'en1', label: 'Wi-Fi (en1) · Unavailable', disabled: true },
    { value: 'en9', label: 'en9 · Unavailable', disabled: true },
  ]);
  assert.equal(interfaceOptions([], 'en9', 'zh-CN')[0].label, 'en9 · 不可用');
  assert.equal(interfaceHint({ interfaces: list, chosen: '', language: 'en' }, en),
    'Choose the physical connection using system network settings. Detected: Ethernet (en0) · IP 192.0.2.10 · Gateway 192.0.2.1');
  assert.equal(interfaceHint({ interfaces: list, chosen: '', language: 'zh-CN' }, translatorFor('zh-CN')),
    '按系统网络设置自动选择物理出口。 自动检测：Ethernet (en0) · IP 192.0.2.10 · 网关 192.0.2.1');
  assert.equal(interfaceHint({ interfaces: list, chosen: 'en1', locked: true }, en),
    `${en('networkInterfaceUnavailable')} ${en('interfaceLocked')}`);
  assert.equal(interfaceHint({ loading: true, interfaces: [] }, en), en('interfacesLoading'));
});

test('platform and mode variants of hints and badges', () => {
  assert.deepEqual(credentialHint({ remember: true, passwordTyped: true, platform: 'darwin' }), { key: 'passwordStoredOnConnectMac', pending: true });
  assert.deepEqual(credentialHint({ remember: true, credentialAvailable: true, platform: 'windows', isNative: true }), { key: 'savedPassword' });
  assert.deepEqual(credentialHint({ remember: true, credentialAvailable: true, platform: 'browser', isNative: false }), { key: 'previewSavedPassword' });
  assert.equal(credentialHint({ remember: false, passwordTyped: true }), undefined);
  assert.deepEqual([runtimeBadgeKey('darwin', true), runtimeBadgeKey('windows', true), runtimeBadgeKey('browser', false)], ['nativeModeMac', 'nativeMode', 'previewMode']);
  assert.deepEqual([footerNoticeKey('darwin', true), footerNoticeKey('windows', true), footerNoticeKey('browser', false)], ['closeNoticeMac', 'closeNotice', 'previewNotice']);
});

test('LAN sharing can be stopped only for a connected native service-mode gateway', () => {
  const profile = { baseConfig: { gateway: { enabled: true, mode: 'nat_services' } } };
  const ok = { isNative: true, platform: 'darwin', state: state({ status: 'connected' }), profile };
  assert.equal(canStopLocalLANGateway(ok), true);
  assert.equal(canStopLocalLANGateway({ ...ok, isNative: false }), false);
  assert.equal(canStopLocalLANGateway({ ...ok, state: state({ status: 'connected', cleanupRequired: true }) }), false);
  assert.equal(canStopLocalLANGateway({ ...ok, profile: { baseConfig: { gateway: { enabled: true } } } }), false);
});

test('gateway report results read as lines', () => {
  assert.equal(gatewayReportText({ routes: [] }, false, en), 'Current gateway route approval status\nNo gateway route reports for this device.');
  assert.equal(gatewayReportText({ routes: [{ cidr: '192.168.10.0/24', approval_state: 'approved', interface: 'en0' }, { cidr: '10.1.0.0/16', approval_state: 'odd', interface: 'en1' }] }, true, en),
    'Routes submitted. Access requires server approval, a healthy gateway, and local authorization.\n192.168.10.0/24 · Approved · en0\n10.1.0.0/16 · odd · en1');
});
