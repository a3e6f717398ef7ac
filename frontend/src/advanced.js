// The advanced settings editor: panels for the sections of a profile's
// baseConfig, filled from a profile and read back without losing what the
// user did not touch.
import {
  SERVICE_MODES, builtinUpstreams, defaultLANInterface, isNATGateway, isPairingPlatform,
  isWindowsLike, supportsServiceGateway, upstreamsOf,
} from './validation.js';

import { parseWholeNumber } from './rules.js';

export { validateAdvancedSettings } from './validation.js';

export const CN_ROUTES_URL = 'http://routes.tessaro.invalid/remote/cn-local-ipv4.txt';
export const DEFAULT_PAIRING_PORT = 24443;

const L = (zh, en) => ({ 'zh-CN': zh, en });
export const advancedLabels = {
  device: L('设备身份', 'Device identity'),
  route: L('授权路由', 'Authorized routes'),
  dns: L('DNS 代理', 'DNS proxy'),
  gateway: L('局域网网关', 'LAN gateway'),
  routeSplit: L('路由分流', 'IP routing'),
  defaultTraffic: L('默认流量通过隧道', 'Send default traffic through the tunnel'),
  directRoutes: L('直连规则', 'Direct rules'),
  directRoutesURL: L('直连规则订阅地址', 'Direct route subscription URL'),
  routeSplitHint: L('直连流量经物理网卡发送。关闭默认流量选项后，其余流量沿用系统路由。', 'Direct traffic uses the physical interface. With this option off, other traffic follows system routes.'),
  directRoutesHint: L('每行填写一个 IPv4 地址或 CIDR 网段。下次连接时，客户端会合并手动规则和订阅规则。', 'Enter one IPv4 address or CIDR per line. The next connection applies both manual and subscribed rules.'),
  useCNRoutes: L('使用 CN 白名单', 'Use CN direct routes'),
  clearDirectRoutes: L('清空直连规则', 'Clear direct rules'),
  account: L('账号', 'Account'),
  deviceID: L('设备 ID', 'Device ID'),
  configuredIP: L('配置地址', 'Configured IP'),
  deviceHint: L('身份由“注册设备”生成。若需更换账号或设备，请重新注册；这里不能手动修改身份。', 'Identity is created by device registration. Register again to change the account or device.'),
  routeEnabled: L('启用授权路由同步', 'Enable authorized route sync'),
  controlURL: L('控制地址', 'Control URL'),
  routeHint: L('注册设备并开启证书验证后，服务端会下发可访问的网段。默认流量可在“路由分流”中设置。', 'Requires a registered device and certificate verification. The server grants access to networks. Configure default traffic under IP routing.'),
  dnsEnabled: L('启用本地 DNS 代理', 'Enable local DNS proxy'),
  listen: L('监听地址', 'Listen address'),
  localDNS: L('本地 DNS 上游', 'Local DNS upstreams'),
  remoteDNS: L('远端 DNS 上游', 'Remote DNS upstreams'),
  physicalDNS: L('留空时使用物理网卡 DNS（授权全局模式）', 'Leave empty to use physical adapter DNS (authorized full tunnel)'),
  localDNSHint: L('授权路由开启默认路由时，本地上游可留空，连接时使用当前物理网卡 DNS；若无法获取，连接会被拒绝。其他模式需配置本地上游，远端上游始终必填。', 'With authorized routing and the default route enabled, local upstreams may be empty to use the current physical adapter DNS. Connection fails if it is unavailable. Other modes require local upstreams, and remote upstreams are always required.'),
  upstreamHint: L('每行填写“协议 地址”，例如 udp 223.5.5.5:53、dot 1.1.1.1:853 或 doh https://dns.example/dns-query。全局模式需使用明确的 IPv4 地址。已有上游的权重和绑定地址会保留。', 'One “protocol address” per line, e.g. udp 223.5.5.5:53, dot 1.1.1.1:853 or doh https://dns.example/dns-query. Full tunnel mode needs explicit IPv4 addresses. Existing weights and bind addresses are kept.'),
  localCountry: L('本地国家代码', 'Local country code'),
  cacheSize: L('缓存条目数', 'Cache entries'),
  timeout: L('查询超时（毫秒）', 'Query timeout (ms)'),
  policies: L('域名规则', 'Domain rules'),
  policiesHint: L('每行一条规则，例如 suffix example.cn = local、suffix example.com = remote 或 keyword ads = block。自上而下第一条匹配的规则生效。', 'One rule per line, e.g. suffix example.cn = local, suffix example.com = remote or keyword ads = block. The first matching rule from the top wins.'),
  defaultPolicy: L('未命中规则的域名按解析结果的 IP 归属地自动分流。', 'Domains without a matching rule are routed automatically using the resolved IP location.'),
  policiesURL: L('远程域名规则地址', 'Remote domain rules URL'),
  dnsLog: L('记录 DNS 查询日志', 'Log DNS queries'),
  gatewayEnabled: L('启用局域网网关', 'Enable LAN gateway'),
  gatewayID: L('网关名称', 'Gateway name'),
  lanInterface: L('局域网网卡', 'LAN adapter'),
  publishedCIDRs: L('公布网段', 'Published networks'),
  allowedSources: L('允许的来源网段', 'Allowed source networks'),
  cidrHint: L('每行填写一个不重叠的 IPv4 CIDR，例如 192.168.10.0/24。最多允许 64 个来源与公布网段组合。', 'Enter one non-overlapping IPv4 CIDR per line, e.g. 192.168.10.0/24. Up to 64 source and published network pairs are allowed.'),
  cidrHintWindows: L('每行填写一个 IPv4 CIDR，例如 192.168.10.0/24。Windows 只允许一个来源网段，且不能与公布网段重叠。', 'Enter one IPv4 CIDR per line, e.g. 192.168.10.0/24. Windows accepts exactly one source network, which must not overlap published networks.'),
  legacyAccess: L('此网关仍按已审批网段开放访问。可改为仅允许本机列出的服务。', 'This gateway still allows network-wide access to approved subnets. Switch to allowing only services listed on this computer.'),
  restrictServices: L('切换为仅允许指定服务', 'Switch to specified services only'),
  serviceGrants: L('允许的服务', 'Allowed services'),
  serviceGrantsHint: L('每行填写协议和网段内 IPv4:端口，例如 TCP 192.168.10.2:443。支持 TCP 和 UDP，留空时拒绝所有经网关的服务访问。', 'Enter one protocol and IPv4:port inside a published subnet per line, e.g. TCP 192.168.10.2:443. TCP and UDP are supported. An empty list blocks all access through the gateway.'),
  gatewayPairingRequired: L('仅允许已配对设备访问', 'Allow only paired devices'),
  gatewayPairingPort: L('配对监听端口', 'Pairing port'),
  gatewayPairingKeys: L('访问端公钥', 'Visitor public keys'),
  gatewayPairingHint: L('每行一把访问端公钥，通过可信渠道确认后添加。留空将拒绝所有访问端。撤销时可先立即停止共享，再断开 VPN、删除相应公钥、保存并重连。在「LAN 公钥配对」查看本机公钥。', 'Add one visitor public key per line after verifying it through a trusted channel. An empty list denies every visitor. To revoke a key, you can stop sharing immediately. Disconnect the VPN before removing the key, saving and reconnecting. View this device’s public key under LAN public key pairing.'),
  gatewayPairingSaved: L('此配置已要求公钥配对。', 'This profile requires public key pairing.'),
  gatewayPairingNetworkHint: L('配对监听使用网关的 VPN IPv4 地址。服务端需要允许访问端连接该地址和端口。', 'Pairing listens on the gateway’s VPN IPv4 address. Server policy must allow visitors to reach that address and port.'),
  pairing: L('LAN 公钥配对', 'LAN public key pairing'),
  pairingPublicKey: L('本机公钥', 'This device’s public key'),
  pairingShowPublicKey: L('显示公钥', 'Show public key'),
  pairingPublicKeyHint: L('通过可信渠道与网关持有人或访问端交换公钥。', 'Exchange public keys with the gateway owner or visitor through a trusted channel.'),
  pairingVisitorEnabled: L('启用配对访问', 'Enable paired access'),
  pairingGatewayEndpoint: L('网关地址', 'Gateway endpoint'),
  pairingGatewayKey: L('网关公钥', 'Gateway public key'),
  pairingForwards: L('本地端口映射', 'Local port forwards'),
  pairingForwardsHint: L('每行填写“协议 本地端口 = 内网 IPv4:端口”。例如 TCP 18443 = 192.168.10.2:443，连接 VPN 后在应用中访问 127.0.0.1:18443。网关持有人需授权相应服务。请关闭默认路由和授权路由同步。', 'Enter one “protocol local-port = LAN IPv4:port” per line, e.g. TCP 18443 = 192.168.10.2:443. After connecting the VPN, open 127.0.0.1:18443 in your app. The gateway owner must authorize the service. Disable the default route and authorized route sync.'),
  manageForwarding: L('管理 IPv4 转发', 'Manage IPv4 forwarding'),
  probes: L('健康探针', 'Health probes'),
  probesHint: L('每行“公布网段 = 网段内 IP:TCP端口”，如 192.168.10.0/24 = 192.168.10.2:443。填写控制地址时，每个公布网段都需配置可达探针。', 'One “published CIDR = IP:TCP port” per line, e.g. 192.168.10.0/24 = 192.168.10.2:443. With a control URL, every published network requires a reachable probe.'),
  gatewayHint: L('请关闭授权路由同步和默认路由。网段需管理员审批。指定控制地址时，需注册设备并验证证书。', 'Disable authorized route sync and the default route. An administrator must approve published networks. A control URL requires device registration and certificate verification.'),
  pairedGatewayHint: L('请关闭授权路由同步和默认路由。配对网关需要注册设备、控制地址、证书验证及已审批的网段。', 'Disable authorized route sync and the default route. A paired gateway requires device registration, a control URL, certificate verification, and approved networks.'),
  gatewayBackendWindows: L('Windows 网关使用 WinNAT。', 'The Windows gateway uses WinNAT. '),
  gatewayBackendDarwin: L('macOS 网关使用 PF。启动网关前需启用系统现有的 PF 配置。', 'The macOS gateway uses PF. Enable the existing system PF configuration before starting the gateway. '),
  reportRoutes: L('上报网段', 'Report routes'),
  listRoutes: L('查看审批状态', 'View approval status'),
  reportHint: L('上报仅提交网段供管理员审批，不会启动 VPN 或 NAT；需要已注册的设备凭据。', 'Reporting submits networks for administrator approval without starting VPN or NAT. Registered device credentials are required.'),
};

const obj = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {});
const lines = (text) => String(text ?? '').split(/\r?\n/).map((s) => s.trim()).filter(Boolean);

// Secret-looking keys never travel back to the controller from the page.
const SECRET_WORDS = ['password', 'passwd', 'secret', 'token', 'privatekey', 'apikey', 'authorization', 'credentials'];
export function stripSecretFields(value) {
  if (Array.isArray(value)) return value.map(stripSecretFields);
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    const n = k.replace(/[-_]/g, '').toLowerCase();
    if (!SECRET_WORDS.some((w) => n.includes(w))) out[k] = stripSecretFields(v);
  }
  return out;
}

export function formatUpstreams(list) {
  return (list || []).map((u) => `${obj(u).proto || 'udp'} ${obj(u).addr ?? ''}`).join('\n');
}

const groupShown = (g) => (!g || g === 'cn' ? 'local' : g === 'global' ? 'remote' : g);
export function formatPolicies(list) {
  return (list || []).map((p0) => {
    const p = obj(p0);
    const m = [];
    if (p.suffix) m.push(`suffix ${p.suffix}`);
    if (p.keyword) m.push(`keyword ${p.keyword}`);
    return `${m.join(' ; ')} = ${groupShown(p.group)}`;
  }).join('\n');
}

export const formatHealthProbes = (probes) => Object.entries(obj(probes)).map(([n, t]) => `${n} = ${t}`).join('\n');
export const formatServiceGrants = (grants) => (Array.isArray(grants) ? grants : [])
  .map((g) => `${String(obj(g).protocol ?? '').toUpperCase()} ${obj(g).address ?? ''}:${obj(g).port ?? ''}`).join('\n');
export const formatForwards = (forwards) => (Array.isArray(forwards) ? forwards : [])
  .map((f) => `${String(obj(f).protocol ?? '').toUpperCase()} ${obj(f).local_port ?? ''} = ${obj(f).target ?? ''}`).join('\n');

export function parseUpstreams(text, shown) {
  const list = Array.isArray(shown) ? shown : [];
  return lines(text).map((line, i) => {
    let m;
    let proto;
    let addr;
    if ((m = /^(udp|tcp|dot|tls|doh|https)\s+(.+)$/i.exec(line))) [proto, addr] = [m[1], m[2]];
    else if ((m = /^(udp|tcp|dot|tls):\/\/(.+)$/i.exec(line))) [proto, addr] = [m[1], m[2]];
    else [proto, addr] = [/^https:\/\//i.test(line) ? 'doh' : 'udp', line];
    proto = proto.toLowerCase();
    addr = addr.trim();
    const same = list.find((u) => obj(u).addr === addr && obj(u).proto === proto) || list[i];
    return { weight: 5, bind_addr: '', ...obj(same), proto, addr };
  });
}

export function parsePolicies(text, stored) {
  const list = Array.isArray(stored) ? stored : [];
  return lines(text).map((line, i) => {
    const m = /^(.+?)=\s*(local|remote|cn|global|block)\s*$/i.exec(line);
    const matchers = m ? m[1].split(';').map((s) => s.trim()) : [];
    const parsed = matchers.map((s) => /^(suffix|keyword)\s+(\S+)$/i.exec(s));
    if (!m || parsed.length === 0 || parsed.some((x) => !x)) return { suffix: '', keyword: '', group: line };
    const policy = { ...obj(list[i]), suffix: '', keyword: '', group: m[2].toLowerCase() };
    for (const [, kind, value] of parsed) policy[kind.toLowerCase()] = value;
    return policy;
  });
}

export function parseHealthProbes(text) {
  const out = {};
  for (const line of lines(text)) {
    const i = line.indexOf('=');
    if (i < 0) out[line] = '';
    else out[line.slice(0, i).trim()] = line.slice(i + 1).trim();
  }
  return out;
}

export function parseServiceGrants(text) {
  return lines(text).map((line) => {
    const m = /^(tcp|udp)\s+([^:\s]+):([1-9]\d{0,4})$/i.exec(line);
    if (!m) return { protocol: '', address: '', port: 0 };
    return { protocol: m[1].toLowerCase(), address: m[2], port: Number(m[3]) };
  });
}

export function parseForwards(text) {
  return lines(text).map((line) => {
    const m = /^(tcp|udp)\s+([1-9]\d{0,4})\s*=\s*(\S+)$/i.exec(line);
    if (!m) return { protocol: '', local_port: 0, target: line };
    return { protocol: m[1].toLowerCase(), local_port: Number(m[2]), target: m[3] };
  });
}

// Field element ids with how each is shown and stored.
const SECTION_FIELDS = {
  route_sync: [
    ['route-sync-enabled', 'enabled', 'check'],
    ['route-sync-control-url', 'control_url', 'text'],
  ],
  dns_proxy: [
    ['dns-proxy-enabled', 'enabled', 'check'],
    ['dns-proxy-listen', 'listen', 'text', '127.0.0.1:53'],
    ['dns-local-country', 'local_country', 'upper', 'CN'],
    ['dns-cache-size', 'cache_size', 'number', 4096],
    ['dns-timeout', 'timeout_ms', 'number', 3000],
    ['dns-enable-log', 'enable_log', 'check'],
    ['dns-local-upstreams', 'local_upstreams', 'upstreams'],
    ['dns-remote-upstreams', 'remote_upstreams', 'upstreams'],
    ['dns-policies', 'policies', 'policies'],
    ['dns-policies-url', 'policies_url', 'text'],
  ],
  gateway: [
    ['gateway-enabled', 'enabled', 'check'],
    ['gateway-id', 'id', 'text', 'default'],
    ['gateway-lan-interface', 'lan_interface', 'text'],
    ['gateway-published-cidrs', 'published_cidrs', 'cidrs'],
    ['gateway-allowed-sources', 'allowed_sources', 'cidrs'],
    ['gateway-control-url', 'control_url', 'text'],
    ['gateway-manage-forwarding', 'manage_forwarding', 'check'],
    ['gateway-health-probes', 'health_probes', 'probes'],
  ],
};

function field(root, id) {
  const el = root.querySelector(`#${id}`);
  if (!el) throw new Error(`Missing UI element #${id}`);
  return el;
}

const shownValue = (el) => (el.type === 'checkbox' ? String(Boolean(el.checked)) : String(el.value ?? ''));
const changed = (el) => shownValue(el) !== el.dataset.start;

export function setAdvancedField(root, id, value) {
  const el = field(root, id);
  if (el.type === 'checkbox') el.checked = value === true;
  else el.value = value === undefined || value === null ? '' : String(value);
  el.dataset.start = shownValue(el);
}

function shownFor(kind, value, dns, key) {
  switch (kind) {
    case 'upstreams': return formatUpstreams(upstreamsOf(dns, key === 'local_upstreams' ? 'local' : 'remote'));
    case 'policies': return formatPolicies(value);
    case 'cidrs': return (Array.isArray(value) ? value : []).join('\n');
    case 'probes': return formatHealthProbes(value);
    default: return value;
  }
}

export function fillAdvancedSettings(root, profile, platform) {
  const base = obj(profile.baseConfig);
  setAdvancedField(root, 'advanced-account-id', base.account_id);
  setAdvancedField(root, 'advanced-device-id', base.device_id);
  setAdvancedField(root, 'advanced-configured-ip', base.local_ip);
  setAdvancedField(root, 'default-route', profile.setDefaultRoute);
  setAdvancedField(root, 'exclude-routes-url', profile.excludeRoutesURL);
  setAdvancedField(root, 'exclude-routes', (profile.excludeRoutes || []).join('\n'));
  for (const [section, fields] of Object.entries(SECTION_FIELDS)) {
    const rec = obj(base[section]);
    for (const [id, key, kind, dflt] of fields) {
      const v = rec[key] ?? dflt;
      setAdvancedField(root, id, shownFor(kind, v, rec, key));
    }
  }
  const gw = obj(base.gateway);
  const pairing = obj(gw.pairing);
  setAdvancedField(root, 'gateway-restrict-services', false);
  setAdvancedField(root, 'gateway-service-grants', formatServiceGrants(gw.service_grants));
  setAdvancedField(root, 'gateway-pairing-required', gw.mode === 'paired_services');
  setAdvancedField(root, 'gateway-pairing-port', pairing.port ?? DEFAULT_PAIRING_PORT);
  setAdvancedField(root, 'gateway-pairing-keys', (pairing.visitor_public_keys || []).join('\n'));
  const visitor = obj(base.lan_pair_visitor);
  setAdvancedField(root, 'lan-pair-visitor-enabled', visitor.enabled);
  setAdvancedField(root, 'lan-pair-gateway-endpoint', visitor.gateway_endpoint);
  setAdvancedField(root, 'lan-pair-gateway-key', visitor.gateway_public_key);
  setAdvancedField(root, 'lan-pair-forwards', formatForwards(visitor.forwards));
  updateGatewayPanels(root, profile, platform);
}

function convert(kind, el, stored, key) {
  const raw = String(el.value ?? '').trim();
  switch (kind) {
    case 'check': return Boolean(el.checked);
    case 'upper': return raw.toUpperCase();
    case 'number': return parseWholeNumber(raw);
    case 'upstreams': return parseUpstreams(el.value, upstreamsOf(stored, key === 'local_upstreams' ? 'local' : 'remote'));
    case 'policies': return parsePolicies(el.value, stored.policies);
    case 'cidrs': return String(el.value ?? '').split(/[\r\n,]+/).map((s) => s.trim()).filter(Boolean);
    case 'probes': return parseHealthProbes(el.value);
    default: return raw;
  }
}

function readSection(root, section, stored0) {
  const stored = obj(stored0);
  const out = { ...stored };
  const [enableId] = SECTION_FIELDS[section][0];
  const enabling = Boolean(field(root, enableId).checked) && stored.enabled !== true;
  for (const [id, key, kind] of SECTION_FIELDS[section]) {
    const el = field(root, id);
    const missing = !Object.prototype.hasOwnProperty.call(stored, key);
    if (!changed(el) && !(enabling && missing)) continue;
    out[key] = convert(kind, el, stored, key);
    if (kind === 'upstreams' && changed(el) && out[key].length === 0) {
      out[key === 'local_upstreams' ? 'cn_upstreams' : 'global_upstreams'] = [];
    }
  }
  return out;
}

export function readAdvancedSettings(root, profile, platform) {
  const p = { ...profile, dnsServers: [...(profile.dnsServers || [])], excludeRoutes: [...(profile.excludeRoutes || [])] };
  const hadBase = profile.baseConfig !== undefined;
  const base = hadBase ? stripSecretFields(obj(profile.baseConfig)) : {};
  delete p.baseConfig;

  p.excludeRoutes = String(field(root, 'exclude-routes').value ?? '').split(/[\r\n,]+/).map((s) => s.trim()).filter(Boolean);
  p.excludeRoutesURL = String(field(root, 'exclude-routes-url').value ?? '').trim();
  p.setDefaultRoute = Boolean(field(root, 'default-route').checked);
  if (hadBase) {
    const differs = (a, b) => JSON.stringify(a) !== JSON.stringify(b);
    if (differs(p.excludeRoutes, profile.excludeRoutes)) base.exclude_routes = p.excludeRoutes;
    if (p.excludeRoutesURL !== profile.excludeRoutesURL) base.exclude_routes_url = p.excludeRoutesURL;
    if (p.setDefaultRoute !== profile.setDefaultRoute) base.set_default_route = p.setDefaultRoute;
  }

  const storedGateway = obj(base.gateway);
  for (const section of Object.keys(SECTION_FIELDS)) {
    const rec = readSection(root, section, base[section]);
    if (Object.keys(rec).length) base[section] = rec;
    else delete base[section];
  }

  const gw = base.gateway;
  if (gw && supportsServiceGateway(platform)) {
    const restrict = Boolean(field(root, 'gateway-restrict-services').checked);
    if (isNATGateway(gw) && (storedGateway.enabled !== true || restrict)) gw.mode = 'nat_services';
  }
  if (gw && SERVICE_MODES.includes(gw.mode) && changed(field(root, 'gateway-service-grants'))) {
    gw.service_grants = parseServiceGrants(field(root, 'gateway-service-grants').value);
  }
  if (gw && supportsServiceGateway(platform)
    && (storedGateway.mode === 'paired_services'
      || (gw.mode === 'nat_services' && field(root, 'gateway-pairing-required').checked))) {
    gw.mode = 'paired_services';
    const pairing = { ...obj(storedGateway.pairing) };
    const portEl = field(root, 'gateway-pairing-port');
    if (pairing.port === undefined || changed(portEl)) {
      pairing.port = parseWholeNumber(portEl.value);
    }
    const keysEl = field(root, 'gateway-pairing-keys');
    if (changed(keysEl)) pairing.visitor_public_keys = lines(keysEl.value);
    gw.pairing = pairing;
    gw.manage_forwarding = false;
  }

  const visitor = { ...obj(base.lan_pair_visitor) };
  const vEnabled = field(root, 'lan-pair-visitor-enabled');
  if (changed(vEnabled)) visitor.enabled = Boolean(vEnabled.checked);
  for (const [id, key] of [['lan-pair-gateway-endpoint', 'gateway_endpoint'], ['lan-pair-gateway-key', 'gateway_public_key']]) {
    const el = field(root, id);
    if (changed(el)) visitor[key] = String(el.value ?? '').trim();
  }
  const fwd = field(root, 'lan-pair-forwards');
  if (changed(fwd)) visitor.forwards = parseForwards(fwd.value);
  if (Object.keys(visitor).length) base.lan_pair_visitor = visitor;

  if (Object.keys(base).length) p.baseConfig = base;
  return p;
}

// Which gateway blocks are visible, from the saved gateway and the boxes.
export function gatewayPanelState(saved, boxes, platform) {
  const gw = obj(obj(saved?.baseConfig).gateway);
  const servicePlatform = supportsServiceGateway(platform);
  const pairingPlatform = isPairingPlatform(platform);
  const legacy = servicePlatform && boxes.enabled && isNATGateway(gw);
  const services = servicePlatform && (boxes.enabled || SERVICE_MODES.includes(gw.mode)) && (!legacy || boxes.restrict);
  const pairedSaved = gw.mode === 'paired_services';
  const pairingWanted = pairedSaved || boxes.pairingRequired;
  const paired = pairingPlatform && services && pairingWanted;
  return {
    'gateway-legacy-access': legacy,
    'gateway-service-editor': services,
    'gateway-pairing-choice': pairingPlatform && services && !pairedSaved,
    'gateway-pairing-editor': pairingPlatform && services && pairingWanted,
    'gateway-pairing-saved': pairedSaved,
    'gateway-forwarding-choice': !paired,
    'gateway-nat-settings': !paired,
    'gateway-paired-hint': paired,
  };
}

export function updateGatewayPanels(root, saved, platform) {
  const boxes = {
    enabled: Boolean(field(root, 'gateway-enabled').checked),
    restrict: Boolean(field(root, 'gateway-restrict-services').checked),
    pairingRequired: Boolean(field(root, 'gateway-pairing-required').checked),
  };
  for (const [id, shown] of Object.entries(gatewayPanelState(saved, boxes, platform))) {
    field(root, id).hidden = !shown;
  }
}

export function advancedText(key, language, platform) {
  const pick = (k) => (advancedLabels[k] ? advancedLabels[k][language === 'en' ? 'en' : 'zh-CN'] : '');
  if (key === 'cidrHint' && isWindowsLike(platform)) return pick('cidrHintWindows');
  if (key === 'gatewayHint') {
    if (platform === 'darwin') return pick('gatewayBackendDarwin') + pick('gatewayHint');
    if (isWindowsLike(platform)) return pick('gatewayBackendWindows') + pick('gatewayHint');
  }
  return pick(key);
}

export function translateAdvancedSettings(root, language, platform) {
  for (const el of root.querySelectorAll('[data-adv]')) el.textContent = advancedText(el.dataset.adv, language, platform);
  field(root, 'dns-local-upstreams').placeholder = advancedText('physicalDNS', language, platform);
  field(root, 'gateway-lan-interface').placeholder = defaultLANInterface(platform);
}

export { builtinUpstreams };
