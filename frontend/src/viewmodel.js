// Decisions of the main window that do not need the document: what the
// controls show, how logs merge, how the connection form is checked.
import { activeStatuses, formatBytes, isBusyStatus, isGUID } from './backend.js';
import { parseWholeNumber } from './rules.js';

export const MAX_LOGS = 200;

export function controlsState(state, operationPending) {
  const active = activeStatuses.includes(state.status) || state.cleanupRequired === true;
  const busy = isBusyStatus(state.status);
  const locked = active || state.status === 'disconnecting';
  return {
    active,
    busy,
    locked: locked || operationPending,
    actionDisconnect: active,
    actionDisabled: operationPending || (busy && !active),
    actionLabel: active ? { key: 'disconnect' } : busy ? { key: state.status } : { key: 'connectNow' },
  };
}

export function repairAllowed(state) {
  return (state.status === 'disconnected' || state.status === 'error') && !state.cleanupRequired;
}

// What the controller keeps a remembered password under: the profile's id,
// its server (letter case and blanks aside), port (0 meaning 443) and user
// name. Edit any of them and the saved password no longer applies.
export function credentialIdentity({ id, server, port, username }) {
  const n = parseWholeNumber(port);
  return JSON.stringify([String(id ?? ''), String(server ?? '').trim().toLowerCase(), n === 0 ? 443 : n,
    String(username ?? '').trim()]);
}

// Whether the password the controller reported for `profile` is the one a
// connect of `form` (server, port and user name as typed) would use.
export function savedPasswordApplies(profile, form, remember) {
  return Boolean(remember) && profile.credentialAvailable === true
    && credentialIdentity(profile) === credentialIdentity({ ...form, id: profile.id });
}

// How far the connection form is filled, for the idle card's hint:
// "incomplete" (server or user name missing), "password" or "ready".
export function profileReadiness({ server, username, password, credentialAvailable }) {
  if (!String(server ?? '').trim() || !String(username ?? '').trim()) return 'incomplete';
  return password || credentialAvailable ? 'ready' : 'password';
}

// A forwarded session line carries its own time and level ("[2026-01-02
// 03:04:05] [INFO ] [CONN ] text"); the list shows both already.
const SESSION_LINE_HEAD = /^\[\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}[^\]]*\] (?:\[(?:ERROR|WARN|INFO|DEBUG|TRACE)\s*\] |(?:ERROR|WARN|INFO|DEBUG|TRACE): )?/;

export function logMessageText(message) {
  return String(message ?? '').replace(SESSION_LINE_HEAD, '').replace(/^\[([A-Z]+)\s+\]/, '[$1]');
}

// A log line as the window shows it in `language`: its text in that
// language when the controller sent one (so lines already shown follow a
// change of language), else its message as it came.
export function logLineText(entry, language) {
  const texts = entry.texts;
  const localized = texts && texts[language === 'en' ? 'en' : 'zh-CN'];
  return logMessageText(localized || entry.message);
}

// A repair result's message and steps in `language`, when the controller
// sent them so; else as they came.
export function repairResultText(result, language) {
  const localized = result.texts && result.texts[language === 'en' ? 'en' : 'zh-CN'];
  return localized || { message: result.message, actions: result.actions };
}

const logKey = (e) => (e.sequence !== undefined ? `#${e.sequence}` : `${e.timestamp}\u0000${e.level}\u0000${e.message}`);

export function mergeLogs(held, incoming, clearedSequence) {
  const seen = new Set();
  const out = [];
  for (const e of [...held, ...incoming]) {
    if (e.sequence !== undefined && e.sequence <= clearedSequence) continue;
    const k = logKey(e);
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(e);
  }
  // Entries with sequences are ordered among themselves; the others keep
  // their places.
  const slots = [];
  const sequenced = [];
  out.forEach((e, i) => {
    if (e.sequence !== undefined) {
      slots.push(i);
      sequenced.push(e);
    }
  });
  sequenced.sort((a, b) => a.sequence - b.sequence);
  slots.forEach((slot, i) => { out[slot] = sequenced[i]; });
  return out.slice(-MAX_LOGS);
}

// One incoming log event. Returns the new held list and sequence marks.
export function acceptLog(logs, entry, marks) {
  let latest = marks.latestLogSequence;
  if (entry.sequence !== undefined) latest = Math.max(latest, entry.sequence);
  if (entry.sequence !== undefined && entry.sequence <= marks.clearedLogSequence) {
    return { logs, latestLogSequence: latest };
  }
  const newest = [...logs].reverse().find((e) => e.sequence !== undefined);
  if (entry.sequence !== undefined && newest && entry.sequence <= newest.sequence) {
    return { logs: mergeLogs(logs, [entry], marks.clearedLogSequence), latestLogSequence: latest };
  }
  return { logs: [...logs, entry].slice(-MAX_LOGS), latestLogSequence: latest };
}

export function filterLogs(logs, filter) {
  const shown = filter === 'all' ? logs : logs.filter((e) => e.level === filter);
  return [...shown].reverse();
}

export function formatLogTime(timestamp, language) {
  const d = new Date(timestamp);
  if (!timestamp || Number.isNaN(d.getTime())) return '--:--:--';
  return new Intl.DateTimeFormat(language === 'en' ? 'en-US' : 'zh-CN', {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).format(d);
}

// The level a log line is tagged with, in the window's language.
const LEVEL_WORDS = { error: '错误', warn: '警告', info: '信息', debug: '调试', trace: '跟踪' };
export function logLevelWord(level, language) {
  const word = String(level ?? '');
  return (language !== 'en' && LEVEL_WORDS[word]) || word.toUpperCase();
}

// A log entry as the drawer lists it: its level, its time and its text,
// all in `language`.
export function logEntryText(entry, language) {
  return `${logLevelWord(entry.level, language)} ${formatLogTime(entry.timestamp, language)} ${logLineText(entry, language)}`;
}

const isInt = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;

// The whole numbers the page checks, by field: lowest, highest. The
// reconnect attempts and delay are those the controller takes; the
// advanced settings' ranges are those of their rules (validation.js).
const NUMBER_RANGES = {
  port: [1, 65535], mtu: [576, 65535], 'route-metric': [0, 65535],
  'reconnect-tries': [0, 100], 'reconnect-delay': [1, 300],
  'dns-cache-size': [1, Infinity], 'dns-timeout': [1, Infinity], 'gateway-pairing-port': [1, 65535],
};
const inRange = (id, v) => isInt(v, ...NUMBER_RANGES[id]);

// First failing check of the connection form: the field id and text key.
export function validateProfile(profile, { connect = false, password = '', interfaces } = {}) {
  if (connect && profile.physicalInterface && interfaces
    && !interfaces.some((i) => i.name === profile.physicalInterface && i.available)) {
    return { id: 'physical-interface', key: 'networkInterfaceUnavailable' };
  }
  if (!profile.server) return { id: 'server', key: 'serverRequired' };
  if (!inRange('port', profile.port)) return { id: 'port', key: 'invalidPort' };
  if (!profile.username) return { id: 'username', key: 'usernameRequired' };
  if (!inRange('mtu', profile.mtu)) return { id: 'mtu', key: 'invalidMTU' };
  if (!inRange('route-metric', profile.routeMetric)) return { id: 'route-metric', key: 'invalidRouteMetric' };
  // The controller would refuse these only at the next connect; a value
  // that is not one it takes is refused here, before it is saved.
  if (!inRange('reconnect-tries', profile.maxReconnectTries)) return { id: 'reconnect-tries', key: 'invalidReconnectTries' };
  if (!inRange('reconnect-delay', profile.reconnectDelay)) return { id: 'reconnect-delay', key: 'invalidReconnectDelay' };
  if (connect && !password && !profile.credentialAvailable) return { id: 'password', key: 'passwordRequired' };
  return undefined;
}

// Every whole-number field of the connection form whose value Save and
// Connect refuse, in the form's order: each is marked, not only the first
// (validateProfile's), which alone is focused and named.
const FORM_NUMBERS = [
  ['port', 'port'], ['reconnect-tries', 'maxReconnectTries'], ['reconnect-delay', 'reconnectDelay'],
  ['mtu', 'mtu'], ['route-metric', 'routeMetric'],
];
export function refusedNumberFields(profile) {
  return FORM_NUMBERS.filter(([id, key]) => !inRange(id, profile[key])).map(([id]) => id);
}

// The mark of a field as the user types into it:
// true when its value is refused, false when it would pass (a mark left by
// Save or Connect goes), undefined to leave it as it is (an emptied field
// is still being typed; Save and Connect say what is missing). A number
// field keeps what was typed, whatever it is: one that is not a whole
// number in range ("-443", "4.43e2") is marked, never turned into another.
export function typedFieldInvalid(id, text) {
  const value = String(text ?? '');
  if (NUMBER_RANGES[id]) return value.trim() === '' ? undefined : !inRange(id, parseWholeNumber(value));
  if (id === 'server' || id === 'username') return value.trim() === '' ? undefined : false;
  if (id === 'password') return value === '' ? undefined : false;
  return undefined;
}

// Reads the connection form (a map of field values) back into a profile.
export function profileFromForm(profile, form, language) {
  const p = { ...profile };
  p.name = String(form.name ?? '').trim() || 'Profile';
  p.server = String(form.server ?? '').trim();
  p.port = parseWholeNumber(form.port);
  p.physicalInterface = String(form.physicalInterface ?? '');
  if (p.baseConfig || p.physicalInterface) {
    p.baseConfig = { ...(p.baseConfig || {}), physical_interface: p.physicalInterface };
  }
  p.username = String(form.username ?? '').trim();
  p.rememberPassword = Boolean(form.rememberPassword);
  p.credentialAvailable = savedPasswordApplies(profile, p, p.rememberPassword);
  p.verifyCertificate = Boolean(form.verifyCertificate);
  p.caCertFile = String(form.caCertFile ?? '').trim();
  p.maxReconnectTries = parseWholeNumber(form.maxReconnectTries);
  p.reconnectDelay = parseWholeNumber(form.reconnectDelay);
  p.logLevel = String(form.logLevel ?? 'info');
  p.manageIPv6 = Boolean(form.manageIPv6);
  p.dnsServers = String(form.dnsServers ?? '').split(',').map((s) => s.trim()).filter(Boolean);
  p.mtu = parseWholeNumber(form.mtu);
  p.routeMetric = parseWholeNumber(form.routeMetric);
  p.autoReconnect = Boolean(form.autoReconnect);
  p.language = language;
  return p;
}

export function interfaceLabel(i) {
  if (i.serviceName === i.name || isGUID(i.name)) return i.serviceName;
  return `${i.serviceName} (${i.name})`;
}

export function interfaceOptions(interfaces, chosen, language) {
  const word = language === 'en' ? 'Unavailable' : '不可用';
  const opts = interfaces.map((i) => ({
    value: i.name,
    label: i.available ? interfaceLabel(i) : `${interfaceLabel(i)} · ${word}`,
    disabled: !i.available,
  }));
  if (chosen && !interfaces.some((i) => i.name === chosen)) {
    opts.push({ value: chosen, label: `${chosen} · ${word}`, disabled: true });
  }
  return opts;
}

function interfaceDetail(i, t) {
  return `${interfaceLabel(i)} · IP ${i.ipAddress} · ${t('interfaceGateway')} ${i.gateway}`;
}

// The hint under the interface picker. The colon after the detected word
// is the language's own: full-width in Chinese, ": " in English.
export function interfaceHint({ loading, failed, interfaces, chosen, locked, language }, t) {
  let text;
  if (loading) text = t('interfacesLoading');
  else if (failed) text = t('interfacesFailed');
  else if (chosen) {
    const i = interfaces.find((x) => x.name === chosen);
    text = i && i.available ? interfaceDetail(i, t) : t('networkInterfaceUnavailable');
  } else {
    text = t('networkInterfaceHint');
    const auto = interfaces.find((x) => x.automatic && x.available);
    const colon = language === 'en' ? ': ' : '：';
    if (auto) text += ` ${t('automaticInterfaceDetected')}${colon}${interfaceDetail(auto, t)}`;
  }
  return locked ? `${text} ${t('interfaceLocked')}` : text;
}

export function credentialHint({ remember, passwordTyped, credentialAvailable, platform, isNative }) {
  if (remember && passwordTyped) {
    return { key: platform === 'darwin' ? 'passwordStoredOnConnectMac' : 'passwordStoredOnConnect', pending: true };
  }
  if (remember && credentialAvailable) {
    if (platform === 'darwin') return { key: 'savedPasswordMac' };
    return { key: isNative ? 'savedPassword' : 'previewSavedPassword' };
  }
  return undefined;
}

export function runtimeBadgeKey(platform, isNative) {
  if (platform === 'darwin') return 'nativeModeMac';
  return isNative ? 'nativeMode' : 'previewMode';
}

export function footerNoticeKey(platform, isNative) {
  if (platform === 'darwin') return 'closeNoticeMac';
  return isNative ? 'closeNotice' : 'previewNotice';
}

export function gatewayMode(profile) {
  const gw = profile?.baseConfig?.gateway;
  return gw && gw.enabled === true ? (gw.mode || 'nat') : '';
}

export function canStopLocalLANGateway({ isNative, platform, state, profile }) {
  return Boolean(isNative) && (platform === 'darwin' || platform === 'windows')
    && state.status === 'connected' && !state.cleanupRequired
    && ['nat_services', 'paired_services'].includes(gatewayMode(profile));
}

export function deviceIdentityLine(profile) {
  const base = profile.baseConfig || {};
  if (!base.device_id) return '';
  const rs = base.route_sync || {};
  return `Account: ${base.account_id ?? ''} · Device: ${base.device_id} · Route sync: ${rs.enabled === true ? 'Enabled' : 'Disabled'} · ${rs.control_url ?? ''}`;
}

export function gatewayReportText(result, report, t) {
  const out = [t(report ? 'gatewayReportSubmitted' : 'gatewayReportStatus')];
  const routes = Array.isArray(result?.routes) ? result.routes : [];
  if (!routes.length) out.push(t('gatewayNoReports'));
  const states = { pending: 'routePending', approved: 'routeApproved', revoked: 'routeRevoked' };
  for (const r of routes) {
    const s = states[r.approval_state] ? t(states[r.approval_state]) : String(r.approval_state ?? '');
    out.push(`${r.cidr} · ${s} · ${r.interface ?? ''}`);
  }
  return out.join('\n');
}

// The notice after a log export: the path written, and how much of the
// oldest part of the log the export left out when it left some out.
export function logExportNotice({ path, omittedBytes }, t) {
  if (!(omittedBytes > 0)) return path;
  // One pass: a path is the user's text, and may hold "{size}" or "$&".
  const values = { path, size: formatBytes(omittedBytes) };
  return t('logsExportedPartly').replace(/\{(path|size)\}/g, (_, key) => values[key]);
}
