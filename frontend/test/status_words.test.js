import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FAILURE_CODES, REASON_CODES, failureWords, reconnectProgress, refusalText, statusView } from '../src/status_words.js';
import { translatorFor } from '../src/i18n.js';
import { defaultState, emptyReconnect, normalizeState } from '../src/backend.js';

const state = (change) => ({ ...defaultState, ...change, reconnect: { ...emptyReconnect, ...(change.reconnect || {}) } });
const view = (s, language, extra = {}) => statusView(s, { language, t: translatorFor(language), now: Date.parse('2026-12-11T14:40:00Z'), ...extra });
// A run of Latin words: an English sentence where Chinese is expected.
const englishSentence = /[A-Za-z]{2,}[ ,.'’-]+[A-Za-z]{2,}/;
const chinese = /[\u4e00-\u9fff]/;

test('every failure class has a headline and a hint in both languages, each in its own language', () => {
  for (const code of FAILURE_CODES) {
    const zh = failureWords(code, 'zh-CN');
    const en = failureWords(code, 'en');
    for (const text of [zh.headline, zh.hint]) {
      assert.ok(text && chinese.test(text), `zh ${code}: ${text}`);
      assert.doesNotMatch(text.replace(/SSTP|VPN|TLS|CA/g, ''), englishSentence, `zh ${code}`);
    }
    for (const text of [en.headline, en.hint]) assert.ok(text && !chinese.test(text), `en ${code}: ${text}`);
  }
  assert.deepEqual(failureWords('no_such_class', 'en'), failureWords('unknown', 'en'), 'an unknown class is never shown raw');
  // A refused password is forgotten: the card asks for it again.
  assert.equal(failureWords('auth_failed', 'en').hint,
    'The password was not kept. Check the username and enter the password again to connect.');
  assert.equal(failureWords('auth_failed', 'zh-CN').hint, '密码没有被保存。请检查用户名，重新输入密码后再连接。');
  // A typed one refused while one saved before stays: the card says the
  // empty field uses that one, as the next Connect does.
  assert.equal(failureWords('auth_failed_saved_kept', 'en').headline, failureWords('auth_failed', 'en').headline);
  assert.match(failureWords('auth_failed_saved_kept', 'en').hint, /saved before is still kept: a connect with the password field empty uses it/);
  assert.match(failureWords('auth_failed_saved_kept', 'zh-CN').hint, /之前保存的密码仍然保留：密码栏留空连接时将使用它/);
});

test('an error shows its class in words and keeps the technical text for the details', () => {
  const technical = 'complete PPP and network configuration: PPP authentication failed: CHAP authentication failed';
  const s = state({ status: 'error', message: 'Connection failed', error: technical, errorCode: 'auth_failed' });
  const zh = view(s, 'zh-CN');
  assert.deepEqual([zh.status, zh.title, zh.headline, zh.hint, zh.details],
    ['error', '连接异常', '服务器拒绝了登录', failureWords('auth_failed', 'zh-CN').hint, technical]);
  const en = view(s, 'en');
  assert.deepEqual([en.headline, en.hint], ['The server refused the sign-in', failureWords('auth_failed', 'en').hint]);
  // A clean-up left to do is said, and such an error is never put out of sight.
  const cleanup = view(state({ status: 'error', error: 'restore failed', errorCode: 'cleanup_failed', cleanupRequired: true }), 'en', { dismissed: true });
  assert.equal(cleanup.status, 'error');
  assert.equal(cleanup.hint, 'Press Disconnect to try again.');
  // Put aside by the user: the card is idle again.
  const dismissed = view(s, 'en', { dismissed: true, readiness: 'password' });
  assert.deepEqual([dismissed.status, dismissed.headline, dismissed.details], ['disconnected', 'Enter the password to connect', '']);
});

// The technical text follows the window's language as the headline does:
// the controller sends it in both, rendered from the catalogue.
test('the details are shown in the window language, the text as it came without a rendering', () => {
  const zhText = 'HTTPS连接失败: dial tcp 127.0.0.1:1: connect: connection refused';
  const enText = 'HTTPS connection failed: dial tcp 127.0.0.1:1: connect: connection refused';
  const wire = { status: 'error', message: 'Connection failed', error: zhText, errorCode: 'refused',
    errorDetails: { en: enText, 'zh-CN': zhText } };
  const s = normalizeState(wire);
  assert.equal(view(s, 'en').details, enText);
  assert.equal(view(s, 'zh-CN').details, zhText);
  assert.equal(view(state({ status: 'error', error: zhText, errorCode: 'refused' }), 'en').details, zhText);
  const r = normalizeState({ status: 'reconnecting', reconnect: { attempt: 2, limit: 5, reason: 'link lost', reasonCode: 'link_lost',
    lastError: zhText, lastErrorCode: 'refused', lastErrorDetails: { en: enText, 'zh-CN': zhText } } });
  assert.equal(view(r, 'en').details, `link lost\n${enText}`);
  assert.equal(view(r, 'zh-CN').details, `link lost\n${zhText}`);
});

test('a reconnect says why, which attempt and when the next one starts', () => {
  const s = state({
    status: 'reconnecting',
    message: '心跳响应超时, 触发重连',
    reconnect: {
      attempt: 3, limit: 5, step: 'waiting', nextAttemptAt: '2026-12-11T14:40:40Z', reason: '心跳响应超时, 触发重连',
      reasonCode: 'server_silent', lastError: 'health check failed after reconnect', lastErrorCode: 'health_check',
    },
  });
  const en = view(s, 'en');
  assert.deepEqual([en.title, en.headline, en.progress, en.hint],
    ['Reconnecting', 'The server stopped answering', 'Attempt 3/5 · next in 40 s', 'Last attempt: The new connection did not pass its check']);
  assert.equal(en.details, '心跳响应超时, 触发重连\nhealth check failed after reconnect', 'the session’s own words only in the details');
  const zh = view(s, 'zh-CN');
  assert.deepEqual([zh.headline, zh.progress, zh.hint],
    ['服务器停止了响应', '第 3/5 次尝试 · 40 秒后开始', '上次尝试：新连接没有通过检查']);
  const rows = [
    [{ attempt: 2, limit: 5, step: 'connecting' }, 'Attempt 2/5 · connecting…'],
    [{ attempt: 2, limit: 5, step: 'verifying' }, 'Attempt 2/5 · checking the new connection…'],
    [{ step: 'network' }, 'Waiting for the network…'],
    [{ attempt: 4, limit: 5, step: 'waiting', nextAttemptAt: '2026-12-11T14:39:00Z' }, 'Attempt 4/5 · next in 0 s'],
    [{}, ''],
  ];
  for (const [r, want] of rows) {
    assert.equal(reconnectProgress({ ...emptyReconnect, ...r }, 'en', Date.parse('2026-12-11T14:40:00Z')), want, JSON.stringify(r));
  }
  for (const code of REASON_CODES) {
    const v = view(state({ status: 'reconnecting', reconnect: { reasonCode: code } }), 'zh-CN');
    assert.match(v.headline, chinese, code);
  }
});

test('the idle card asks only for what is missing; other states keep their hints', () => {
  const idle = state({});
  assert.equal(view(idle, 'en', { readiness: 'incomplete' }).headline, 'Enter your details to create an encrypted tunnel');
  assert.equal(view(idle, 'en', { readiness: 'password' }).headline, 'Enter the password to connect');
  assert.equal(view(idle, 'zh-CN', { readiness: 'ready' }).headline, '一切就绪，点击“连接 VPN”建立加密隧道');
  assert.equal(view(state({ status: 'connected', message: 'Secure tunnel active' }), 'en').headline, 'Secure tunnel active');
  assert.equal(view(state({ status: 'connected', message: 'Secure tunnel active' }), 'zh-CN').headline,
    'SSTP 加密隧道已建立，当前路由策略已生效');
});

test('the controller refusals a user meets read in Chinese; others stay as they came', () => {
  const rows = [
    ['VPN cleanup must be retried before connecting', '上次的网络清理尚未完成，请先按“断开连接”重试'],
    ['reconnect delay must be 1\u2013300 seconds', '重连间隔必须在 1–300 秒之间'],
    ['something the page does not know', 'something the page does not know'],
  ];
  for (const [text, zh] of rows) {
    assert.equal(refusalText(text, 'zh-CN'), zh);
    assert.equal(refusalText(text, 'en'), text);
  }
  // A missing saved password carries a credential key: never shown, in
  // either language; it reads as the headline of its class.
  const missing = 'load saved credential: credential not found: profile/local-test-server/0f3a9c';
  assert.equal(refusalText(missing, 'en'), 'No password is saved for this connection');
  assert.equal(refusalText(missing, 'zh-CN'), '此连接没有保存的密码');
});

// After a session ends in an error the card shows what it had carried,
// labelled as the last session's (address and time went with it); an
// idle card, a put-aside error included, shows none; a running or ending
// session its own.
test('the card labels the figures of a session that ended and shows none when idle', () => {
  const figures = { assignedIP: '10.77.0.5', bytesIn: 15700, bytesOut: 9100 };
  const rows = [
    [{ status: 'connected', ...figures }, {}, 'live', ''],
    [{ status: 'reconnecting', ...figures }, {}, 'live', ''],
    [{ status: 'disconnecting', ...figures }, {}, 'live', ''],
    [{ status: 'error', errorCode: 'server_ended', error: 'x', bytesIn: 15700, bytesOut: 9100 }, {}, 'last', 'Last session'],
    [{ status: 'error', errorCode: 'auth_failed', error: 'x' }, {}, 'none', ''],
    [{ status: 'error', errorCode: 'server_ended', error: 'x', bytesIn: 15700, bytesOut: 9100 }, { dismissed: true }, 'none', ''],
    [{ status: 'disconnected', ...figures }, {}, 'none', ''],
    // A session whose clean-up failed is still held: not a last one.
    [{ status: 'error', errorCode: 'cleanup_failed', error: 'x', cleanupRequired: true, ...figures }, {}, 'held', 'Session awaiting clean-up'],
    [{ status: 'error', errorCode: 'server_ended', error: 'x', cleanupRequired: true, ...figures }, { dismissed: true }, 'held', 'Session awaiting clean-up'],
  ];
  for (const [s, extra, want, label] of rows) {
    const v = view(state(s), 'en', extra);
    assert.deepEqual([v.figures, v.figuresLabel], [want, label], JSON.stringify([s, extra]));
  }
  assert.equal(view(state(rows[3][0]), 'zh-CN').figuresLabel, '上次会话');
  assert.equal(view(state(rows[7][0]), 'zh-CN').figuresLabel, '待清理的会话');
});

// A failed disconnect and a quit cancelled for the same reason each give
// the instruction to press Disconnect once, and the quit says it was
// cancelled; an error of another class still gains the instruction.
test('a clean-up left to do is asked for once, and a cancelled quit says so', () => {
  const rows = [
    ['disconnect failed', 'en', { message: 'Disconnect failed', errorCode: 'cleanup_failed' },
      'The network settings could not be restored', 'Press Disconnect to try again.'],
    ['disconnect failed', 'zh-CN', { message: 'Disconnect failed', errorCode: 'cleanup_failed' },
      '网络设置没能恢复', '请按“断开连接”重试。'],
    ['quit cancelled', 'en', { message: 'Exit cancelled: network cleanup needs retry', errorCode: 'quit_cancelled' },
      'Quit cancelled: the network settings could not be restored', 'Press Disconnect to try again, then quit once they are restored.'],
    ['quit cancelled', 'zh-CN', { message: 'Exit cancelled: network cleanup needs retry', errorCode: 'quit_cancelled' },
      '退出已取消：网络设置没能恢复', '请按“断开连接”重试，恢复后再退出。'],
    ['session ended, clean-up left', 'en', { message: 'VPN session ended unexpectedly', errorCode: 'server_ended' },
      'The server ended the connection',
      'Try again later, or ask the administrator why. Network settings are not fully restored yet; press Disconnect to try again.'],
  ];
  for (const [name, language, change, headline, hint] of rows) {
    const v = view(state({ status: 'error', error: 'restore network: route delete failed', cleanupRequired: true, ...change }), language);
    assert.deepEqual([v.headline, v.hint], [headline, hint], `${name} (${language})`);
  }
});

// The start-up recovery of an earlier run's leftovers: the card says it is
// restoring, then what it gave back on the idle card, or, when it failed,
// what to do.
test('the card says the start-up recovery runs, what it restored, or what to do when it failed', () => {
  const running = state({ status: 'recovering', message: 'Restoring network settings left by an earlier run...' });
  const en = view(running, 'en');
  assert.deepEqual([en.title, en.headline, en.figures], ['Restoring network', 'Restoring network settings left by an earlier run...', 'none']);
  const zh = view(running, 'zh-CN');
  assert.deepEqual([zh.title, zh.headline], ['正在恢复网络', '正在恢复上次运行遗留的网络设置…']);

  const restored = state({ restored: ['dns', 'ipv6'] });
  const idle = view(restored, 'en', { readiness: 'ready' });
  assert.deepEqual([idle.status, idle.headline, idle.hint], ['disconnected', 'Ready: press Connect VPN to create an encrypted tunnel',
    'The last run ended unexpectedly; the network settings it left were restored: DNS servers, IPv6.']);
  assert.equal(view(restored, 'zh-CN').hint, '上次运行意外结束，遗留的网络设置已恢复：DNS 服务器、IPv6。');
  assert.equal(view(state({ restored: ['nonsense'] }), 'en').hint, '', 'an unknown code is never shown raw');
  assert.equal(view(state({}), 'en').hint, '');

  // A record that could not be read was kept aside: the card says what stays.
  const partly = state({ restored: ['dns'], unrestored: ['ipv6', 'routes'] });
  assert.equal(view(partly, 'en').hint, 'The last run ended unexpectedly; the network settings it left were restored: '
    + 'DNS servers. Not restored: IPv6, routes. Their record could not be read and was kept aside; see the activity log.');
  assert.equal(view(partly, 'zh-CN').hint,
    '上次运行意外结束，遗留的网络设置已恢复：DNS 服务器。未能恢复：IPv6、路由。其记录无法读取，已另存，详见活动日志。');
  assert.equal(view(state({ unrestored: ['routes'] }), 'en').hint,
    'Not restored: routes. Their record could not be read and was kept aside; see the activity log.');

  const failed = view(state({ status: 'error', error: 'startup network recovery: restore DNS: denied', errorCode: 'network_recovery' }), 'en');
  assert.deepEqual([failed.headline, failed.hint], ['Network settings left by an earlier run could not be restored',
    'Check and repair them under Diagnostics.']);
});

// The repair ran inside the first Connect: the attempt's cards say what it
// gave back and what stays, beside what they say of the connection.
test('a repair inside a Connect is on the cards of that attempt', () => {
  const leftovers = { restored: ['dns'], unrestored: ['routes'] };
  const said = 'The last run ended unexpectedly; the network settings it left were restored: DNS servers. '
    + 'Not restored: routes. Their record could not be read and was kept aside; see the activity log.';
  for (const status of ['connecting', 'authenticating', 'configuring_network', 'connected']) {
    const v = view(state({ status, message: 'Secure tunnel active', ...leftovers }), 'en');
    assert.equal(v.hint, said, status);
  }
  assert.equal(view(state({ status: 'connected', unrestored: ['routes'] }), 'zh-CN').hint,
    '未能恢复：路由。其记录无法读取，已另存，详见活动日志。');
  assert.equal(view(state({ status: 'connected' }), 'en').hint, '', 'nothing repaired, nothing said');

  const failed = view(state({ status: 'error', error: 'dial tcp: connection refused', errorCode: 'unreachable', ...leftovers }), 'en');
  assert.equal(failed.hint, `${failureWords('unreachable', 'en').hint} ${said}`);
  const retrying = view(state({ status: 'reconnecting', reconnect: { ...state({}).reconnect, reasonCode: 'link_lost' },
    unrestored: ['routes'] }), 'zh-CN');
  assert.equal(retrying.hint, '未能恢复：路由。其记录无法读取，已另存，详见活动日志。');
});

// Going to sleep, the tunnel is closed first: the card says so, and only a
// wake that came brings the wake's words. A profile that does not reconnect
// by itself is told so from the start: its title says the tunnel stays
// down after the wake, never "Reconnecting".
test('going to sleep the card says the tunnel is closed for sleep, the wake words only after a wake', () => {
  const sleeping = (step) => state({
    status: 'reconnecting', message: 'Waiting to check network after system wake...',
    reconnect: { reasonCode: 'system_sleep', step },
  });
  const staysDown = { en: 'Stays disconnected after the wake', 'zh-CN': '唤醒后保持断开' };
  const reconnecting = { en: 'Reconnecting', 'zh-CN': '正在重新连接' };
  const rows = [
    ['sleep', 'en', ['The computer is going to sleep', 'Closing the tunnel for sleep…']],
    ['asleep', 'en', ['The computer is going to sleep', 'Tunnel closed for sleep; it reconnects once the computer wakes']],
    ['sleep', 'zh-CN', ['电脑即将进入睡眠', '正在为睡眠关闭隧道…']],
    ['asleep', 'zh-CN', ['电脑即将进入睡眠', '隧道已为睡眠关闭，电脑唤醒后重新连接']],
    // A profile without auto-reconnect stays disconnected after the wake.
    ['sleep_no_reconnect', 'en', ['The computer is going to sleep', 'Closing the tunnel for sleep…']],
    ['asleep_no_reconnect', 'en', ['The computer is going to sleep',
      'Tunnel closed for sleep; this profile does not reconnect by itself, so it stays disconnected after the wake']],
    ['sleep_no_reconnect', 'zh-CN', ['电脑即将进入睡眠', '正在为睡眠关闭隧道…']],
    ['asleep_no_reconnect', 'zh-CN', ['电脑即将进入睡眠', '隧道已为睡眠关闭；此配置未开启自动重连，电脑唤醒后保持断开']],
  ];
  for (const [step, language, want] of rows) {
    const v = view(sleeping(step), language);
    assert.deepEqual([v.headline, v.progress], want, `${step} ${language}`);
    assert.equal(v.status, 'reconnecting', `${step} ${language}: Disconnect stays offered`);
    assert.equal(v.title, step.endsWith('_no_reconnect') ? staysDown[language] : reconnecting[language], `${step} ${language}`);
    assert.doesNotMatch(`${v.headline} ${v.progress} ${v.hint}`, /woke|network…|唤醒了|已从睡眠中唤醒|等待网络/, `${step} ${language}`);
  }
  const woke = view(state({ status: 'reconnecting', reconnect: { reasonCode: 'system_resume', step: 'network' } }), 'en');
  assert.deepEqual([woke.title, woke.headline, woke.progress], ['Reconnecting', 'The computer woke from sleep', 'Waiting for the network…']);
});

// The wake check's name failure: the tunnel came up and the name did not
// resolve where it was asked. The card names the name, the name servers
// and what to check for whoever was asked; without them it still reads as
// a name failure, never as a refusal by the server.
test('a wake check that fails on a name names it, the name servers asked and what to check', () => {
  const failed = (nameCheck) => normalizeState({
    status: 'error', message: 'System resume recovery needs retry', errorCode: 'wake_dns',
    error: 'wake DNS: vpn.office.test was asked of the VPN\'s name server 192.168.30.53:53: lookup vpn.office.test: read udp: connection refused',
    nameCheck,
  });
  const rows = [
    ['vpn', ['192.168.30.53:53', '192.168.30.54:53'], 'en', /^The tunnel came up, but vpn\.office\.test did not resolve when asked of the VPN's name servers 192\.168\.30\.53:53, 192\.168\.30\.54:53\. Check that these name servers know the name \(the VPN's administrator sets them\)/],
    ['vpn', ['192.168.30.53:53'], 'en', /^The tunnel came up, but vpn\.office\.test did not resolve when asked of the VPN's name server 192\.168\.30\.53:53\. Check that this name server knows the name \(the VPN's administrator sets it\)/],
    ['vpn', ['192.168.30.53:53', '192.168.30.54:53'], 'zh-CN', /^隧道已建立，但向 VPN 的名称服务器 192\.168\.30\.53:53、192\.168\.30\.54:53 查询 vpn\.office\.test 未能解析出地址。请确认该名称服务器/],
    ['dns_proxy', ['127.0.0.1:53'], 'en', /asked of the local DNS proxy at 127\.0\.0\.1:53\. Check the DNS proxy's upstream settings/],
    ['dns_proxy', ['127.0.0.1:53'], 'zh-CN', /向本机 DNS 代理 127\.0\.0\.1:53 查询 vpn\.office\.test.*请检查 DNS 代理的上游设置/],
    ['system', ['10.0.0.1:53'], 'en', /asked of the name server 10\.0\.0\.1:53\. Check this computer's name server settings/],
    ['system', ['10.0.0.1:53', '10.0.0.2:53'], 'en', /asked of the name servers 10\.0\.0\.1:53, 10\.0\.0\.2:53\. Check this computer's/],
    ['nonsense', ['10.0.0.1:53'], 'en', /asked of the name server 10\.0\.0\.1:53\. Check this computer's/],
  ];
  for (const [via, nameServers, language, hint] of rows) {
    const v = view(failed({ name: 'vpn.office.test', nameServers, via }), language);
    assert.equal(v.headline, failureWords('wake_dns', language).headline, `${via} ${language}`);
    assert.match(v.hint, hint, `${via} ${language}`);
    assert.notEqual(v.headline, failureWords('refused', language).headline);
  }
  for (const nameCheck of [undefined, {}, { name: 'vpn.office.test', nameServers: [] }, { nameServers: ['10.0.0.1:53'] }]) {
    const v = view(failed(nameCheck), 'en');
    assert.deepEqual([v.headline, v.hint], [failureWords('wake_dns', 'en').headline, failureWords('wake_dns', 'en').hint],
      JSON.stringify(nameCheck));
  }
  assert.deepEqual(normalizeState({ status: 'disconnected' }).nameCheck, defaultState.nameCheck);
});

// A connect whose name servers gave no address for the server's name
// (refused, silent, SERVFAIL): the card blames the name server, names it and
// the name and says what to check, in both languages; the technical text
// stays for the details.
test('a lookup that fails at connect names the name, the name server and what to check', () => {
  const technical = 'HTTPS connection failed: dial tcp: lookup vpn.office.test: i/o timeout';
  const failed = (nameCheck) => normalizeState({
    status: 'error', message: 'Connection failed', errorCode: 'name_lookup', error: technical, nameCheck,
  });
  const named = { name: 'vpn.office.test', nameServers: ['127.0.0.1:53', '10.0.0.1:53'], via: 'system' };
  const en = view(failed(named), 'en');
  assert.equal(en.headline, 'The name server did not resolve the name');
  assert.equal(en.hint, 'vpn.office.test was asked of the name servers 127.0.0.1:53, 10.0.0.1:53, which gave no address for it. '
    + "Check this network's DNS settings, and that vpn.office.test is spelled right.");
  assert.match(view(failed({ ...named, nameServers: ['127.0.0.1:53'] }), 'en').hint,
    /^vpn\.office\.test was asked of the name server 127\.0\.0\.1:53, which gave no address/);
  assert.equal(en.details, technical);
  const zh = view(failed(named), 'zh-CN');
  assert.equal(zh.headline, '名称服务器未能解析该名称');
  assert.equal(zh.hint, '向名称服务器 127.0.0.1:53、10.0.0.1:53 查询 vpn.office.test 没有得到地址。请检查本网络的 DNS 设置，并确认名称 vpn.office.test 拼写无误。');
  for (const language of ['en', 'zh-CN']) {
    for (const other of ['refused', 'timeout', 'unknown_host', 'wake_dns']) {
      assert.notEqual(view(failed(named), language).headline, failureWords(other, language).headline, `${language} ${other}`);
    }
    // Without what it asked, the class's own words.
    assert.deepEqual([view(failed(undefined), language).headline, view(failed(undefined), language).hint],
      [failureWords('name_lookup', language).headline, failureWords('name_lookup', language).hint]);
  }
});
