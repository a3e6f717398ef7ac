// Address, key and number rules shared by the page's forms, the advanced
// settings editor and its validation.

// A whole number as a person types it into a field: decimal digits, blanks
// around them allowed, full-width digits (a Chinese input method's) read as
// the digits they are. Anything else (a sign, a point, an exponent, a
// letter) gives NaN: the value is never taken as another number than the
// one shown.
export function parseWholeNumber(text) {
  const t = String(text ?? '').replace(/[\uff10-\uff19]/g, (d) => String(d.charCodeAt(0) - 0xff10)).trim();
  return /^[0-9]+$/.test(t) ? Number(t) : NaN;
}

export function parseIPv4(text) {
  if (typeof text !== 'string') return undefined;
  const parts = text.split('.');
  if (parts.length !== 4) return undefined;
  let n = 0;
  for (const p of parts) {
    if (!/^(0|[1-9]\d{0,2})$/.test(p)) return undefined;
    const v = Number(p);
    if (v > 255) return undefined;
    n = n * 256 + v;
  }
  return n;
}

const RESERVED = [
  [0x00000000, 0x00ffffff], // 0.0.0.0/8
  [0x7f000000, 0x7fffffff], // 127.0.0.0/8
  [0xa9fe0000, 0xa9feffff], // 169.254.0.0/16
  [0xe0000000, 0xffffffff], // multicast and above
];

export function rangesOverlap(a, b) {
  return a.start <= b.end && b.start <= a.end;
}

export function parseCanonicalCIDR(text) {
  if (typeof text !== 'string') return undefined;
  const m = /^([^/]+)\/(\d{1,2})$/.exec(text);
  if (!m) return undefined;
  const addr = parseIPv4(m[1]);
  const bits = Number(m[2]);
  if (addr === undefined || bits < 1 || bits > 32 || String(bits) !== m[2]) return undefined;
  const size = 2 ** (32 - bits);
  if (addr % size !== 0) return undefined;
  const range = { start: addr, end: addr + size - 1, text };
  if (RESERVED.some(([s, e]) => rangesOverlap(range, { start: s, end: e }))) return undefined;
  return range;
}

export function parseCIDRList(list) {
  if (!Array.isArray(list) || list.length === 0) return undefined;
  const out = [];
  for (const item of list) {
    const r = parseCanonicalCIDR(item);
    if (!r || out.some((o) => rangesOverlap(o, r))) return undefined;
    out.push(r);
  }
  return out;
}

function isIPv6(text) {
  if (!/^[0-9A-Fa-f:.]+$/.test(text)) return false;
  let body = text;
  let groupsNeeded = 8;
  const lastColon = body.lastIndexOf(':');
  if (body.includes('.')) {
    if (parseIPv4(body.slice(lastColon + 1)) === undefined) return false;
    body = `${body.slice(0, lastColon + 1)}0`;
    groupsNeeded = 7;
  }
  const halves = body.split('::');
  if (halves.length > 2) return false;
  const groups = (s) => (s === '' ? [] : s.split(':'));
  const all = halves.flatMap(groups);
  if (!all.every((g) => /^[0-9A-Fa-f]{1,4}$/.test(g))) return false;
  if (halves.length === 2) return all.length < groupsNeeded;
  return all.length === groupsNeeded;
}

function isDNSName(host) {
  if (host.length === 0 || host.length > 253) return false;
  return host.split('.').every((l) => /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(l));
}

// Returns { host, port, kind } with kind "ipv4", "ipv6" or "name".
export function parseHostPort(text, ipv4Only = false) {
  if (typeof text !== 'string') return undefined;
  const m = /^(.*):(\d{1,5})$/.exec(text);
  if (!m) return undefined;
  const port = Number(m[2]);
  if (port < 1 || port > 65535) return undefined;
  const host = m[1];
  if (host.startsWith('[') && host.endsWith(']')) {
    if (ipv4Only || !isIPv6(host.slice(1, -1))) return undefined;
    return { host, port, kind: 'ipv6' };
  }
  if (/^[\d.]+$/.test(host)) {
    return parseIPv4(host) === undefined ? undefined : { host, port, kind: 'ipv4' };
  }
  if (ipv4Only || !isDNSName(host)) return undefined;
  return { host, port, kind: 'name' };
}

export function isGatewayEndpoint(text) {
  const hp = parseHostPort(text, true);
  if (!hp || text !== `${hp.host}:${hp.port}`) return false;
  const addr = parseIPv4(hp.host);
  const first = addr >>> 24;
  if (first < 1 || first > 223 || first === 127) return false;
  return !(addr >= 0xa9fe0000 && addr <= 0xa9feffff);
}

function parseURL(text) {
  if (typeof text !== 'string' || text !== text.trim() || text === '') return undefined;
  try {
    return new URL(text);
  } catch {
    return undefined;
  }
}

export function isHTTPURL(text, httpsOnly = false) {
  const u = parseURL(text);
  if (!u || !u.hostname || u.username || u.password || u.hash || text.includes('#')) return false;
  return u.protocol === 'https:' || (!httpsOnly && u.protocol === 'http:');
}

export function isControlURL(text, loopbackHTTP = false) {
  const u = parseURL(text);
  if (!u || !u.hostname || u.username || u.password) return false;
  if (text.includes('?') || text.includes('#')) return false;
  if (u.protocol === 'https:') return true;
  if (u.protocol !== 'http:' || !loopbackHTTP) return false;
  const h = u.hostname;
  return h === 'localhost' || h === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

export const ed25519KeyPattern = /^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$/;
