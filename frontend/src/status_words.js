// What the status card says, in the user's words: a failure by its class
// (the controller's errorCode) as a headline and what to do, the technical
// text kept for the details; a reconnect with why, the attempt and the time
// to the next one; the idle card by how far the form is filled.
import { statusHints } from './i18n.js';

const failures = {
  'zh-CN': {
    auth_failed: ['服务器拒绝了登录', '密码没有被保存。请检查用户名，重新输入密码后再连接。'],
    auth_failed_saved_kept: ['服务器拒绝了登录', '您输入的密码没有被保存。之前保存的密码仍然保留：密码栏留空连接时将使用它。'],
    server_not_verified: ['服务器未能证明它知道您的密码', '这可能不是您要连接的服务器，请与管理员核实服务器地址。'],
    certificate: ['无法验证服务器证书', '请检查服务器地址和 CA 证书文件；只有确认服务器可信时才关闭证书验证。'],
    server_identity: ['服务器没有表明它是本客户端的 VPN 服务器', '请检查服务器地址和端口。'],
    http_rejected: ['服务器没有接受 VPN 连接请求', '请确认地址和端口指向 SSTP VPN 服务。'],
    call_rejected: ['服务器拒绝建立 VPN 通话', '服务器可能已满，或不允许此账户连接。请稍后重试，或联系管理员。'],
    unknown_host: ['找不到这个服务器名称', '请检查服务器地址的拼写和本机的网络连接。'],
    refused: ['服务器拒绝了连接', '请检查端口；服务器上的 VPN 服务可能没有运行。'],
    unreachable: ['无法到达服务器', '请检查本机的网络连接和服务器地址。'],
    timeout: ['服务器没有及时响应', '请检查网络连接；防火墙可能拦截了该端口。'],
    tls_failed: ['无法与服务器建立加密通道', '服务器可能不支持本客户端要求的 TLS 版本，请联系管理员。'],
    server_closed: ['服务器中途断开了连接', '请稍后重试；如果一直如此，请联系服务器管理员。'],
    server_ended: ['服务器结束了这次连接', '请稍后重试，或联系管理员了解原因。'],
    protocol: ['服务器发送了无效的 SSTP 数据', '请确认该地址是 SSTP VPN 服务器。'],
    ppp_failed: ['无法与服务器商定连接参数', '服务器的设置可能与本客户端不兼容，请联系管理员。'],
    health_check: ['新连接没有通过检查', '隧道已建立，但没有收到服务器的回应。'],
    link_dropped: ['新连接刚建立就断开了', '服务器可能不稳定。'],
    cancelled: ['连接已停止', '需要时请重新连接。'],
    config: ['连接配置无效', '请检查配置中的数值。'],
    too_many_routes: ['此连接需要的路由过多', '请在“路由分流”中减少直连规则、改用条目更少的直连规则订阅，或清空订阅地址，然后重新连接。'],
    route_feed: ['无法获取直连规则订阅', '请在“路由分流”中检查直连规则订阅地址能否访问，或清空订阅地址，然后重新连接。'],
    network_recovery: ['无法恢复上次遗留的网络设置', '请在“网络诊断”中检查并修复。'],
    cleanup_failed: ['网络设置没能恢复', '请按“断开连接”重试。'],
    quit_cancelled: ['退出已取消：网络设置没能恢复', '请按“断开连接”重试，恢复后再退出。'],
    network_unavailable: ['没有可用的网络连接', '请连接网络后重试。'],
    credential_missing: ['此连接没有保存的密码', '记住的密码只对应一个服务器、端口和用户名。请输入密码后连接。'],
    wake_dns: ['唤醒后未能解析服务器名称', '隧道已建立，但服务器名称未能解析。请检查名称服务器，或将服务器填写为 IP 地址。'],
    name_lookup: ['名称服务器未能解析该名称', '名称服务器没有给出该名称的地址。请检查本网络的 DNS 设置，并确认名称拼写无误。'],
    unknown: ['连接遇到问题', '技术细节见下方。'],
  },
  en: {
    auth_failed: ['The server refused the sign-in', 'The password was not kept. Check the username and enter the password again to connect.'],
    auth_failed_saved_kept: ['The server refused the sign-in',
      'The password you typed was not kept. The password saved before is still kept: a connect with the password field empty uses it.'],
    server_not_verified: ['The server could not prove it knows your password',
      'It may not be the server you meant to reach; check the server address with your administrator.'],
    certificate: ["The server's certificate could not be verified",
      'Check the server address and the CA certificate file; turn verification off only for a server you trust.'],
    server_identity: ['The server did not identify itself as a VPN server of this client', 'Check the server address and port.'],
    http_rejected: ['The server did not accept the VPN connection request', 'Check that the address and port lead to an SSTP VPN service.'],
    call_rejected: ['The server turned the VPN call down',
      'The server may be full or may not admit this account. Try again later, or contact the administrator.'],
    unknown_host: ['The server name could not be found', "Check the spelling of the server address and this computer's network connection."],
    refused: ['The server refused the connection', 'Check the port; the VPN service on the server may not be running.'],
    unreachable: ['The server cannot be reached', "Check this computer's network connection and the server address."],
    timeout: ['The server did not answer in time', 'Check the network connection; a firewall may be blocking the port.'],
    tls_failed: ['A secure channel to the server could not be set up',
      'The server may not support the TLS versions this client requires; contact the administrator.'],
    server_closed: ['The server closed the connection', 'Try again later; if it keeps happening, contact the server administrator.'],
    server_ended: ['The server ended the connection', 'Try again later, or ask the administrator why.'],
    protocol: ['The server sent data that is not valid SSTP', 'Make sure the address is an SSTP VPN server.'],
    ppp_failed: ['The connection settings could not be agreed with the server',
      "The server's settings may not suit this client; contact the administrator."],
    health_check: ['The new connection did not pass its check', 'The tunnel was set up but the server did not answer through it.'],
    link_dropped: ['The new connection dropped right away', 'The server may be unstable.'],
    cancelled: ['The connection was stopped', 'Connect again when you need it.'],
    config: ['The connection settings are not valid', 'Check the values in the profile.'],
    too_many_routes: ['This connection needs too many routes',
      'Under IP routing, use fewer direct rules or a direct route subscription with fewer entries, or clear the subscription URL, then connect again.'],
    route_feed: ['The direct route subscription could not be loaded',
      'Under IP routing, check that the direct route subscription URL can be reached, or clear it, then connect again.'],
    network_recovery: ['Network settings left by an earlier run could not be restored', 'Check and repair them under Diagnostics.'],
    cleanup_failed: ['The network settings could not be restored', 'Press Disconnect to try again.'],
    quit_cancelled: ['Quit cancelled: the network settings could not be restored',
      'Press Disconnect to try again, then quit once they are restored.'],
    network_unavailable: ['There is no network connection', 'Connect to a network and try again.'],
    credential_missing: ['No password is saved for this connection',
      'A remembered password belongs to one server, port and username. Enter the password to connect.'],
    wake_dns: ["The server's name did not resolve after the wake",
      'The tunnel came up, but its name check failed. Check the name server, or enter the server as an IP address.'],
    name_lookup: ['The name server did not resolve the name',
      "A name server gave no address for the name. Check this network's DNS settings and that the name is spelled right."],
    unknown: ['The connection ran into a problem', 'The technical details are below.'],
  },
};

// The wake check's name failure with what it asked: the name, the name
// servers (joined in the language's way; English says "name servers" for
// more than one) and what to check, by whom it asked.
const nameCheckHints = {
  'zh-CN': {
    join: '、',
    vpn: (name, servers) => `隧道已建立，但向 VPN 的名称服务器 ${servers} 查询 ${name} 未能解析出地址。请确认该名称服务器能解析这个名称（由 VPN 管理员设置），或将服务器填写为 IP 地址。`,
    dns_proxy: (name, servers) => `隧道已建立，但向本机 DNS 代理 ${servers} 查询 ${name} 未能解析出地址。请检查 DNS 代理的上游设置，或将服务器填写为 IP 地址。`,
    system: (name, servers) => `隧道已建立，但向名称服务器 ${servers} 查询 ${name} 未能解析出地址。请检查本机的名称服务器设置，或将服务器填写为 IP 地址。`,
  },
  en: {
    join: ', ',
    vpn: (name, servers, many) => `The tunnel came up, but ${name} did not resolve when asked of the VPN's name ${many ? 'servers' : 'server'} ${servers}. `
      + `Check that ${many ? 'these name servers know' : 'this name server knows'} the name (the VPN's administrator sets ${many ? 'them' : 'it'}), or enter the server as an IP address.`,
    dns_proxy: (name, servers) => `The tunnel came up, but ${name} did not resolve when asked of the local DNS proxy at ${servers}. `
      + "Check the DNS proxy's upstream settings, or enter the server as an IP address.",
    system: (name, servers, many) => `The tunnel came up, but ${name} did not resolve when asked of the name ${many ? 'servers' : 'server'} ${servers}. `
      + "Check this computer's name server settings, or enter the server as an IP address.",
  },
};

// A lookup whose name servers gave no address (refused, silent, failed):
// the name, the servers asked and what to check.
const lookupHints = {
  'zh-CN': (name, servers) => `向名称服务器 ${servers} 查询 ${name} 没有得到地址。请检查本网络的 DNS 设置，并确认名称 ${name} 拼写无误。`,
  en: (name, servers, many) => `${name} was asked of the name ${many ? 'servers' : 'server'} ${servers}, which gave no address for it. `
    + `Check this network's DNS settings, and that ${name} is spelled right.`,
};

const words = {
  'zh-CN': {
    reasons: {
      server_silent: '服务器停止了响应',
      network_changed: '网络已变化',
      link_lost: '与服务器的连接中断了',
      system_resume: '电脑已从睡眠中唤醒',
      system_sleep: '电脑即将进入睡眠',
    },
    lastAttempt: (headline) => `上次尝试：${headline}`,
    attempt: (n, limit) => `第 ${n}/${limit} 次尝试`,
    nextIn: (s) => `${s} 秒后开始`,
    steps: {
      connecting: '正在连接…', verifying: '正在检查新连接…', network: '正在等待网络…',
      sleep: '正在为睡眠关闭隧道…', asleep: '隧道已为睡眠关闭，电脑唤醒后重新连接',
      sleep_no_reconnect: '正在为睡眠关闭隧道…',
      asleep_no_reconnect: '隧道已为睡眠关闭；此配置未开启自动重连，电脑唤醒后保持断开',
    },
    staysDisconnected: '唤醒后保持断开',
    cleanupHint: '网络设置尚未完全恢复，请按“断开连接”重试。',
    ready: '一切就绪，点击“连接 VPN”建立加密隧道',
    passwordNeeded: '输入密码后即可连接',
    details: '详细信息',
    lastSession: '上次会话',
    restored: (items) => `上次运行意外结束，遗留的网络设置已恢复：${items.join('、')}。`,
    unrestored: (items) => `未能恢复：${items.join('、')}。其记录无法读取，已另存，详见活动日志。`,
    settings: { dns: 'DNS 服务器', ipv6: 'IPv6', routes: '路由' },
    heldSession: '待清理的会话',
  },
  en: {
    reasons: {
      server_silent: 'The server stopped answering',
      network_changed: 'The network changed',
      link_lost: 'The connection to the server was lost',
      system_resume: 'The computer woke from sleep',
      system_sleep: 'The computer is going to sleep',
    },
    lastAttempt: (headline) => `Last attempt: ${headline}`,
    attempt: (n, limit) => `Attempt ${n}/${limit}`,
    nextIn: (s) => `next in ${s} s`,
    steps: {
      connecting: 'connecting…', verifying: 'checking the new connection…', network: 'waiting for the network…',
      sleep: 'closing the tunnel for sleep…', asleep: 'tunnel closed for sleep; it reconnects once the computer wakes',
      sleep_no_reconnect: 'closing the tunnel for sleep…',
      asleep_no_reconnect: 'tunnel closed for sleep; this profile does not reconnect by itself, so it stays disconnected after the wake',
    },
    staysDisconnected: 'Stays disconnected after the wake',
    cleanupHint: 'Network settings are not fully restored yet; press Disconnect to try again.',
    ready: 'Ready: press Connect VPN to create an encrypted tunnel',
    passwordNeeded: 'Enter the password to connect',
    details: 'Details',
    lastSession: 'Last session',
    restored: (items) => `The last run ended unexpectedly; the network settings it left were restored: ${items.join(', ')}.`,
    unrestored: (items) => `Not restored: ${items.join(', ')}. Their record could not be read and was kept aside; see the activity log.`,
    settings: { dns: 'DNS servers', ipv6: 'IPv6', routes: 'routes' },
    heldSession: 'Session awaiting clean-up',
  },
};

export const FAILURE_CODES = Object.keys(failures.en);
// Classes whose own hint is already the clean-up instruction.
const cleanupClasses = new Set(['cleanup_failed', 'quit_cancelled']);
export const REASON_CODES = Object.keys(words.en.reasons);

const table = (language) => (language === 'en' ? 'en' : 'zh-CN');
// Going to sleep with a profile that does not reconnect by itself: the
// controller still counts the connection as wanted until the wake, but the
// wake will leave the tunnel down, and the title says so.
const noReconnectSteps = new Set(['sleep_no_reconnect', 'asleep_no_reconnect']);
const capitalised = (s) => s.charAt(0).toUpperCase() + s.slice(1);

// The headline and hint of a failure class; an unknown class reads as
// "unknown". A failed wake name check or lookup (nameCheck, as the state
// carries it) names the name and the name servers it asked.
export function failureWords(code, language, nameCheck) {
  const f = failures[table(language)];
  const [headline, hint] = f[code] || f.unknown;
  const named = nameCheck?.name && nameCheck.nameServers?.length;
  const many = named && nameCheck.nameServers.length > 1;
  if (code === 'wake_dns' && named) {
    const h = nameCheckHints[table(language)];
    const say = h[nameCheck.via] || h.system;
    return { headline, hint: say(nameCheck.name, nameCheck.nameServers.join(h.join), many) };
  }
  if (code === 'name_lookup' && named) {
    const servers = nameCheck.nameServers.join(nameCheckHints[table(language)].join);
    return { headline, hint: lookupHints[table(language)](nameCheck.name, servers, many) };
  }
  return { headline, hint };
}

export function detailsLabel(language) {
  return words[table(language)].details;
}

// An error's technical text in the window's language, as the controller
// rendered it from the catalogue; the text as it came when there is none.
function detailsIn(details, fallback, language) {
  return (details && details[table(language)]) || fallback;
}

// "Attempt 3/5 · next in 40 s" and the like; "" outside a reconnect.
export function reconnectProgress(reconnect, language, now) {
  const w = words[table(language)];
  const parts = [];
  if (reconnect.attempt > 0 && reconnect.limit > 0) parts.push(w.attempt(reconnect.attempt, reconnect.limit));
  if (reconnect.step === 'waiting' && reconnect.nextAttemptAt) {
    const at = Date.parse(reconnect.nextAttemptAt);
    if (!Number.isNaN(at)) parts.push(w.nextIn(Math.max(0, Math.ceil((at - now) / 1000))));
  } else if (w.steps[reconnect.step]) {
    parts.push(w.steps[reconnect.step]);
  }
  const text = parts.join(' · ');
  return language === 'en' ? capitalised(text) : text;
}

// Whose figures the card shows: "live" while a session is up or on its way
// (the session's own counters), "last" after a session ended in an error
// (what it had carried by then; its address and time went with it), "held"
// when that session is still kept for a clean-up that failed, "none" when
// idle, a put-aside error included.
function figuresOf(status, state) {
  if (status === 'disconnected' || status === 'recovering') return 'none';
  if (status === 'error') {
    if (!(state.bytesIn > 0 || state.bytesOut > 0)) return 'none';
    return state.cleanupRequired ? 'held' : 'last';
  }
  return 'live';
}

const figuresCaption = (figures, w) => (figures === 'last' ? w.lastSession : figures === 'held' ? w.heldSession : '');

// What the start-up repair gave back and could not, in the card's words;
// "" when it did neither. The controller keeps it on the state from the
// repair until the next change of the whole state: the idle card after a
// repair at the window's start, the attempt's cards after one inside a
// Connect.
function restorationWords(state, w, language) {
  const named = (codes) => (codes || []).filter((code) => w.settings[code]).map((code) => w.settings[code]);
  const restored = named(state.restored);
  const unrestored = named(state.unrestored);
  return [restored.length ? w.restored(restored) : '', unrestored.length ? w.unrestored(unrestored) : '']
    .filter(Boolean).join(table(language) === 'en' ? ' ' : '');
}

// Everything the status card shows for a state.
//   readiness: "incomplete" (server or user name missing), "password" (only
//   the password is missing) or "ready": the idle card's hint.
//   dismissed: the user has moved on from the error shown (another profile,
//   a new attempt): an error that needs no clean-up is then shown as idle.
export function statusView(state, { language, t, now = Date.now(), readiness = 'incomplete', dismissed = false }) {
  const w = words[table(language)];
  let status = state.status;
  if (status === 'error' && dismissed && !state.cleanupRequired) status = 'disconnected';
  const figures = figuresOf(status, state);
  const view = {
    status, title: t(status), headline: '', hint: '', progress: '', details: '',
    figures, figuresLabel: figuresCaption(figures, w),
  };
  const restoration = restorationWords(state, w, language);
  const withRestoration = (hint) => [hint, restoration].filter(Boolean).join(table(language) === 'en' ? ' ' : '');
  if (status === 'error') {
    const { headline, hint } = failureWords(state.error ? state.errorCode || 'unknown' : 'unknown', language, state.nameCheck);
    view.headline = state.error ? headline : t('connectionErrorHint');
    view.hint = state.error ? hint : '';
    const saysCleanup = state.error && cleanupClasses.has(state.errorCode);
    if (state.cleanupRequired && !saysCleanup) view.hint = view.hint ? `${view.hint} ${w.cleanupHint}` : w.cleanupHint;
    view.hint = withRestoration(view.hint);
    view.details = detailsIn(state.errorDetails, state.error, language);
    return view;
  }
  if (status === 'reconnecting') {
    const r = state.reconnect;
    if (noReconnectSteps.has(r.step)) view.title = w.staysDisconnected;
    view.headline = w.reasons[r.reasonCode] || t('reconnectingHint');
    view.progress = reconnectProgress(r, language, now);
    view.hint = withRestoration(r.lastErrorCode ? w.lastAttempt(failureWords(r.lastErrorCode, language).headline) : '');
    view.details = [r.reason, detailsIn(r.lastErrorDetails, r.lastError, language)].filter(Boolean).join('\n');
    return view;
  }
  if (status === 'disconnected') {
    view.headline = readiness === 'ready' ? w.ready : readiness === 'password' ? w.passwordNeeded : t('disconnectedHint');
    view.hint = restoration;
    return view;
  }
  view.headline = language === 'en' && state.message ? state.message : t(statusHints[status] || 'disconnectedHint');
  view.hint = restoration;
  return view;
}

// The controller's refusals of the connection requests a user meets, which
// reach the page only as their fixed texts (the binding carries no more).
const refusals = {
  'GUI controller is shut down': '客户端正在退出',
  'VPN connection is already active or in progress': 'VPN 连接已在进行或已建立',
  'VPN connection is not active': 'VPN 当前没有连接',
  'VPN cleanup must be retried before connecting': '上次的网络清理尚未完成，请先按“断开连接”重试',
  'disconnect the VPN before changing profiles': '请先断开 VPN，再修改配置',
  'network repair requires a disconnected VPN': '请先断开 VPN，再执行网络修复。',
  'reconnect delay must be 1\u2013300 seconds': '重连间隔必须在 1–300 秒之间',
  'reconnect attempts must be 0\u2013100': '重连次数必须在 0–100 之间',
};
// Refusals that carry internal detail after a fixed head (a credential key):
// they read as the headline of their failure class in either language, and
// the card shows the class with its hint and the technical text.
const classifiedRefusals = [['load saved credential: ', 'credential_missing']];

// A refusal in the user's language; a text it does not know stays as it came.
export function refusalText(message, language) {
  const text = String(message ?? '');
  for (const [prefix, code] of classifiedRefusals) if (text.startsWith(prefix)) return failureWords(code, language).headline;
  if (language === 'en') return text;
  if (Object.prototype.hasOwnProperty.call(refusals, text)) return refusals[text];
  return text;
}
