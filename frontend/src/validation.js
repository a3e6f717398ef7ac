// Cross-field checks a profile must pass before it is saved or connected.
import {
  isControlURL, isGatewayEndpoint, isHTTPURL, parseCanonicalCIDR, parseCIDRList,
  parseHostPort, parseIPv4, rangesOverlap, ed25519KeyPattern,
} from './rules.js';

export const SERVICE_MODES = ['nat_services', 'paired_services'];

export const builtinUpstreams = {
  local: [{ proto: 'udp', addr: '223.5.5.5:53', weight: 5 }, { proto: 'udp', addr: '119.29.29.29:53', weight: 5 }],
  remote: [{ proto: 'udp', addr: '8.8.8.8:53', weight: 5 }, { proto: 'udp', addr: '1.1.1.1:53', weight: 5 }],
};

export function upstreamsOf(dns, group) {
  const key = group === 'local' ? 'local_upstreams' : 'remote_upstreams';
  const legacy = group === 'local' ? 'cn_upstreams' : 'global_upstreams';
  const d = dns || {};
  if (Array.isArray(d[key]) && d[key].length > 0) return d[key];
  if (Array.isArray(d[key]) && Object.prototype.hasOwnProperty.call(d, legacy)) {
    return Array.isArray(d[legacy]) ? d[legacy] : [];
  }
  return builtinUpstreams[group].map((u) => ({ ...u }));
}

export const supportsServiceGateway = (p) => p === 'darwin' || p === 'windows' || p === 'browser';
export const isPairingPlatform = (p) => p === 'darwin' || p === 'windows';
export const isWindowsLike = (p) => p === 'windows' || p === 'browser' || !p;
export const defaultLANInterface = (p) => (p === 'darwin' ? 'en0' : p === 'linux' ? 'eth0' : 'Ethernet');

const M = {
  1: ['路由分流中的直连规则需为 IPv4 地址或 CIDR，例如 192.168.1.0/24。', 'Direct rules under IP routing must be IPv4 addresses or CIDRs, e.g. 192.168.1.0/24.'],
  2: ['路由分流订阅需为不含凭据或片段的 HTTP(S) 地址。', 'The direct route subscription must use HTTP(S) without credentials or a fragment.'],
  3: ['授权路由同步和局域网网关不能同时启用。', 'Authorized route sync and LAN gateway cannot be enabled together.'],
  4: ['请先注册设备；账号、设备 ID 和 VPN 用户名必须匹配注册身份。', 'Register this device first. Account, device ID and VPN username must match the registered identity.'],
  5: ['授权路由同步和网关上报需要开启证书验证。', 'Route sync and gateway reporting require certificate verification.'],
  6: ['高级路由和网关需要关闭用户态路由模式。', 'Advanced routing and gateway require userspace routing to be disabled.'],
  7: ['授权路由控制地址必须是 HTTPS，且不含账号、密码、查询参数或片段。', 'Route sync requires an HTTPS control URL without credentials, query or fragment.'],
  8: ['使用局域网网关前，请在“路由分流”中关闭默认流量通过隧道。', 'Disable default traffic through the tunnel under IP routing before enabling the LAN gateway.'],
  9: ['局域网网关模式无效。', 'The LAN gateway mode is invalid.'],
  10: ['按服务授权的局域网网关支持 Windows 和 macOS。', 'The service-restricted LAN gateway supports Windows and macOS.'],
  11: ['配对网关需要控制 API 地址和证书验证，并禁用普通 IPv4 转发。', 'A paired gateway requires a control API URL and certificate verification, with ordinary IPv4 forwarding disabled.'],
  12: ['网关名称需为 1–15 位字母、数字、下划线、点或连字符。', 'Gateway name must contain 1–15 letters, digits, underscores, dots or hyphens.'],
  14: ['请填写不重叠的规范 IPv4 CIDR。最多允许 64 个来源与公布网段组合。', 'Use non-overlapping canonical IPv4 CIDRs. Up to 64 source and published network pairs are allowed.'],
  15: ['Windows 只允许填写一个来源 CIDR。', 'Windows requires exactly one source CIDR.'],
  16: ['网关控制地址需为 HTTPS；仅本机回环地址可使用 HTTP，且不得含凭据、查询参数或片段。', 'Gateway control URL requires HTTPS (HTTP is allowed only on loopback), without credentials, query or fragment.'],
  17: ['受管网关的每个公布网段都需要健康探针，否则审批后仍无法变为可用状态。', 'Every published network on a managed gateway requires a health probe before it can become available after approval.'],
  18: ['健康探针需为“公布网段 = 网段内 IPv4:TCP端口”，端口范围 1–65535。', 'Health probes must use “published CIDR = IPv4:TCP port” with an address inside that network and port 1–65535.'],
  19: ['按服务授权模式最多允许填写 64 条服务。', 'Service-restricted mode supports up to 64 service entries.'],
  20: ['服务需为“TCP 或 UDP 网段内 IPv4:端口”，端口范围 1–65535。', 'Each service needs TCP or UDP and an IPv4 address inside a published subnet with a port from 1 to 65535.'],
  21: ['请删除重复的服务授权。', 'Remove duplicate service entries.'],
  22: ['配对监听端口必须为 1–65535。', 'The pairing port must be from 1 to 65535.'],
  23: ['请填写不重复的 Ed25519 公钥，最多 64 把。', 'Enter up to 64 distinct Ed25519 public keys.'],
  24: ['配对访问支持 Windows 和 macOS。', 'Paired access is available on Windows and macOS.'],
  25: ['配对访问需要开启证书验证，关闭本机网关、默认路由、授权路由同步和用户态路由。', 'Paired access requires certificate verification, with the local gateway, default route, authorized route sync, and userspace routing disabled.'],
  26: ['请填写网关的 VPN IPv4:端口和有效的 Ed25519 公钥。', 'Enter the gateway’s VPN IPv4 address and port, plus its Ed25519 public key.'],
  27: ['请填写 1–64 条本地端口映射。', 'Enter 1–64 local port forwards.'],
  28: ['请按“TCP 或 UDP 本地端口 = 内网 IPv4:端口”填写映射。', 'Enter forwards as “TCP or UDP local-port = LAN IPv4:port”.'],
  29: ['同一协议的本地端口不能重复。', 'Use each local port only once per protocol.'],
  30: ['DNS 监听地址需为 IP:端口，例如 127.0.0.1:53。', 'DNS listen address must use IP:port, e.g. 127.0.0.1:53.'],
  31: ['DNS 缓存条目数和查询超时必须是正整数。', 'DNS cache size and query timeout must be positive integers.'],
  32: ['本地国家代码需为两个英文字母，例如 CN。', 'Local country code must contain two letters, e.g. CN.'],
  33: ['本地 DNS 需至少一个上游；仅授权全局模式可留空使用物理网卡 DNS。', 'Configure at least one local DNS upstream. Only authorized full tunnel can use physical adapter DNS when empty.'],
  34: ['远端 DNS 需至少一个上游。', 'Configure at least one remote DNS upstream.'],
  35: ['DNS 上游格式无效。支持 udp/tcp/dot 地址:端口，以及 doh HTTPS地址。', 'Invalid DNS upstream. Use udp/tcp/dot host:port or doh HTTPS URL.'],
  36: ['授权路由的全局流量模式中，DNS 上游必须使用明确的 IPv4 地址。', 'Full tunnel with authorized routing requires explicit IPv4 addresses for DNS upstreams.'],
  37: ['全局流量模式的本地和远端 DNS 不能使用相同的 IP 地址。', 'Local and remote DNS must use different IP addresses in full tunnel mode.'],
  38: ['远程域名规则需为不含凭据或片段的 HTTP(S) 地址。', 'Remote domain rules require an HTTP(S) URL without credentials or fragment.'],
  39: ['域名规则格式无效。请使用 suffix 域名 = local/remote/block，或 keyword 关键词 = local/remote/block。', 'Invalid domain rule. Use suffix domain = local/remote/block or keyword text = local/remote/block.'],
};

const isInt = (v, lo, hi) => typeof v === 'number' && Number.isInteger(v) && v >= lo && (hi === undefined || v <= hi);
const obj = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {});

function isDirectRoute(text) {
  if (parseIPv4(text) !== undefined) return true;
  const m = /^([^/]+)\/(\d{1,2})$/.exec(text);
  return Boolean(m) && parseIPv4(m[1]) !== undefined && Number(m[2]) <= 32;
}

function inRange(addrText, range) {
  const a = parseIPv4(addrText);
  return a !== undefined && a >= range.start && a <= range.end;
}

function upstreamHost(u) {
  const proto = String(u.proto || 'udp').toLowerCase();
  if (proto === 'doh' || proto === 'https') {
    try {
      return new URL(u.addr).hostname;
    } catch {
      return '';
    }
  }
  const hp = parseHostPort(String(u.addr ?? ''));
  return hp ? hp.host : '';
}

// Returns the number of the first failing rule with its message, or
// undefined. The message alone is what the page shows. `directRouteLimit`
// is the most direct rules the program takes (its runtime information
// says); a page without it counts none.
export function firstFailingRule(profile, language, platform, directRouteLimit = Infinity) {
  const lang = language === 'en' ? 1 : 0;
  const fail = (n, text) => ({ rule: n, message: text ?? M[n][lang] });
  const base = obj(profile.baseConfig);
  const route = obj(base.route_sync);
  const gw = obj(base.gateway);
  const dns = obj(base.dns_proxy);
  const visitor = obj(base.lan_pair_visitor);
  const routeOn = route.enabled === true;
  const gwOn = gw.enabled === true;
  const mode = gw.mode ?? '';
  const serviceMode = SERVICE_MODES.includes(mode);
  const verify = profile.verifyCertificate !== false;
  const userspace = base.userspace_routing === true;
  const controlURL = typeof gw.control_url === 'string' ? gw.control_url : '';

  if ((profile.excludeRoutes || []).some((r) => !isDirectRoute(r))) return fail(1);
  const directRoutes = (profile.excludeRoutes || []).length;
  if (directRoutes > directRouteLimit) {
    return fail(40, lang
      ? `Too many direct rules under IP routing: ${directRoutes} entered, but one connection can route at most ${directRouteLimit}. Use fewer direct rules.`
      : `路由分流中的直连规则过多：已填写 ${directRoutes} 条，但一次连接最多能设置 ${directRouteLimit} 条。请减少直连规则。`);
  }
  if (profile.excludeRoutesURL && !isHTTPURL(profile.excludeRoutesURL)) return fail(2);
  if (routeOn && gwOn) return fail(3);
  const managed = routeOn || (gwOn && controlURL !== '');
  if (managed) {
    const deviceID = typeof base.device_id === 'string' ? base.device_id : '';
    const account = typeof base.account_id === 'string' ? base.account_id : '';
    if (!/^[0-9a-f]{32}$/.test(deviceID) || account === '' || account !== account.trim()
      || account.length > 128 || /[\u0000-\u001f\u007f]/.test(account)
      || profile.username !== `device_${deviceID}`) return fail(4);
    if (!verify) return fail(5);
  }
  if ((routeOn || gwOn) && userspace) return fail(6);
  if (routeOn && !isControlURL(route.control_url ?? '')) return fail(7);

  const published = Array.isArray(gw.published_cidrs) ? gw.published_cidrs : [];
  const sources = Array.isArray(gw.allowed_sources) ? gw.allowed_sources : [];
  const probes = obj(gw.health_probes);
  if (gwOn) {
    if (profile.setDefaultRoute !== false) return fail(8);
    if (mode !== '' && mode !== 'nat' && !serviceMode) return fail(9);
    if (serviceMode && !supportsServiceGateway(platform)) return fail(10);
    if (mode === 'paired_services' && (controlURL === '' || !verify || gw.manage_forwarding === true)) return fail(11);
    const id = gw.id || 'default';
    if (!/^[A-Za-z0-9][A-Za-z0-9_.-]{0,14}$/.test(id)) return fail(12);
    if (!/^[\p{L}\p{N}][\p{L}\p{N}_. (){}-]{0,255}$/u.test(gw.lan_interface ?? '')) {
      const example = defaultLANInterface(platform);
      return fail(13, lang ? `Enter a valid LAN adapter name, such as ${example}.` : `请填写有效的局域网网卡名称，例如 ${example}。`);
    }
    const pub = parseCIDRList(published);
    const src = parseCIDRList(sources);
    if (!pub || !src || pub.length * src.length > 64 || pub.some((p) => src.some((s) => rangesOverlap(p, s)))) return fail(14);
    if (isWindowsLike(platform) && mode !== 'paired_services' && src.length !== 1) return fail(15);
    if (controlURL !== '' && !isControlURL(controlURL, true)) return fail(16);
    if (mode !== 'paired_services') {
      if (controlURL !== '' && published.some((p) => !Object.prototype.hasOwnProperty.call(probes, p))) return fail(17);
      for (const [net, target] of Object.entries(probes)) {
        const range = published.includes(net) ? parseCanonicalCIDR(net) : undefined;
        const hp = parseHostPort(String(target ?? ''), true);
        if (!range || !hp || target !== `${hp.host}:${hp.port}` || !inRange(hp.host, range)) return fail(18);
      }
    }
  }

  if (Object.prototype.hasOwnProperty.call(gw, 'service_grants')) {
    const grants = gw.service_grants;
    if (!Array.isArray(grants) || grants.length > 64 || (grants.length > 0 && !serviceMode)) return fail(19);
    const ranges = published.map(parseCanonicalCIDR).filter(Boolean);
    const seen = new Set();
    for (const g0 of grants) {
      const g = obj(g0);
      if (!['tcp', 'udp'].includes(g.protocol) || !isInt(g.port, 1, 65535)
        || !ranges.some((r) => inRange(g.address, r))) return fail(20);
      const key = `${g.protocol} ${g.address} ${g.port}`;
      if (seen.has(key)) return fail(21);
      seen.add(key);
    }
  }
  if (mode === 'paired_services') {
    const pairing = obj(gw.pairing);
    if (!isInt(pairing.port, 1, 65535)) return fail(22);
    const keys = Array.isArray(pairing.visitor_public_keys) ? pairing.visitor_public_keys : [];
    if (keys.length > 64 || new Set(keys).size !== keys.length
      || keys.some((k) => typeof k !== 'string' || !ed25519KeyPattern.test(k))) return fail(23);
  }

  if (visitor.enabled === true) {
    if (!supportsServiceGateway(platform)) return fail(24);
    if (gwOn || !verify || userspace || profile.setDefaultRoute !== false || routeOn) return fail(25);
    if (!isGatewayEndpoint(visitor.gateway_endpoint ?? '') || !ed25519KeyPattern.test(visitor.gateway_public_key ?? '')) return fail(26);
    const forwards = Array.isArray(visitor.forwards) ? visitor.forwards : [];
    if (forwards.length < 1 || forwards.length > 64) return fail(27);
    const seen = new Set();
    for (const f0 of forwards) {
      const f = obj(f0);
      if (!['tcp', 'udp'].includes(f.protocol) || !isInt(f.local_port, 1, 65535) || !isGatewayEndpoint(f.target ?? '')) return fail(28);
    }
    for (const f of forwards) {
      const key = `${f.protocol} ${f.local_port}`;
      if (seen.has(key)) return fail(29);
      seen.add(key);
    }
  }

  if (dns.enabled === true) {
    const listen = dns.listen ?? '127.0.0.1:53';
    const hp = parseHostPort(String(listen));
    if (!hp || hp.kind === 'name') return fail(30);
    if (!isInt(dns.cache_size ?? 4096, 1) || !isInt(dns.timeout_ms ?? 3000, 1)) return fail(31);
    if (!/^[A-Za-z]{2}$/.test(String(dns.local_country ?? 'CN'))) return fail(32);
    const fullTunnel = routeOn && profile.setDefaultRoute !== false;
    const local = upstreamsOf(dns, 'local');
    const remote = upstreamsOf(dns, 'remote');
    if (local.length === 0 && !fullTunnel) return fail(33);
    if (remote.length === 0) return fail(34);
    const all = [...local, ...remote].map(obj);
    for (const u of all) {
      const proto = String(u.proto ?? '').toLowerCase();
      const addr = String(u.addr ?? '');
      if (!['udp', 'tcp', 'dot', 'tls', 'doh', 'https', ''].includes(proto)) return fail(35);
      const ok = proto === 'doh' || proto === 'https' ? isHTTPURL(addr, true) : Boolean(parseHostPort(addr));
      if (!ok) return fail(35);
    }
    if (fullTunnel) {
      if (all.some((u) => {
        const h = upstreamHost(u);
        return parseIPv4(h) === undefined || h === '0.0.0.0';
      })) return fail(36);
      const localHosts = new Set(local.map((u) => upstreamHost(obj(u))));
      if (remote.some((u) => localHosts.has(upstreamHost(obj(u))))) return fail(37);
    }
    if (dns.policies_url && !isHTTPURL(dns.policies_url)) return fail(38);
    const policies = Array.isArray(dns.policies) ? dns.policies : [];
    for (const p0 of policies) {
      const p = obj(p0);
      const suffix = p.suffix ?? '';
      const keyword = p.keyword ?? '';
      const group = String(p.group || 'local').toLowerCase();
      if ((!suffix && !keyword)
        || !['local', 'remote', 'cn', 'global', 'block', ''].includes(group)
        || (suffix && !/^\.?[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)*\.?$/.test(suffix))
        || (keyword && /\s/.test(keyword))) return fail(39);
    }
  }
  return undefined;
}

// The number fields of the advanced settings that `failure` (a result of
// firstFailingRule) refused, by element id, for the page to mark.
export function fieldsRefusedBy(failure, profile) {
  if (failure?.rule === 22) return ['gateway-pairing-port'];
  if (failure?.rule !== 31) return [];
  const dns = obj(obj(profile.baseConfig).dns_proxy);
  return [['dns-cache-size', dns.cache_size ?? 4096], ['dns-timeout', dns.timeout_ms ?? 3000]]
    .filter(([, v]) => !isInt(v, 1)).map(([id]) => id);
}

export function validateAdvancedSettings(profile, language, platform, directRouteLimit = Infinity) {
  return firstFailingRule(profile, language, platform, directRouteLimit)?.message;
}

export function isNATGateway(gw) {
  const g = obj(gw);
  return g.enabled === true && (!g.mode || g.mode === 'nat');
}

// A saved plain NAT gateway turned into a service-mode one needs the
// user's explicit consent: it narrows what visitors can reach.
export function isServiceModeMigration(saved, edited) {
  const before = obj(obj(saved?.baseConfig).gateway);
  const after = obj(obj(edited?.baseConfig).gateway);
  return isNATGateway(before) && after.enabled === true && SERVICE_MODES.includes(after.mode);
}
