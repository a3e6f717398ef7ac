import { test } from 'node:test';
import assert from 'node:assert/strict';
import { firstFailingRule, validateAdvancedSettings, isServiceModeMigration } from '../src/validation.js';

const DEVICE = '0123456789abcdef0123456789abcdef';
const KEY = `${'A'.repeat(42)}E=`;

// A profile that passes every rule with the gateway enabled on darwin; each
// row below changes one thing and names the rule that must fail.
function gatewayProfile(change = {}) {
  const p = {
    username: `device_${DEVICE}`, verifyCertificate: true, setDefaultRoute: false,
    excludeRoutes: [], excludeRoutesURL: '',
    baseConfig: {
      device_id: DEVICE, account_id: 'acct-1',
      gateway: {
        enabled: true, mode: 'nat_services', id: 'gw1', lan_interface: 'en0',
        published_cidrs: ['192.168.10.0/24'], allowed_sources: ['10.66.0.0/24'],
        control_url: 'https://control.example.com/api',
        health_probes: { '192.168.10.0/24': '192.168.10.2:443' },
        service_grants: [{ protocol: 'tcp', address: '192.168.10.2', port: 443 }],
      },
    },
  };
  change(p);
  return p;
}
const gw = (p) => p.baseConfig.gateway;

test('a consistent gateway profile passes on darwin', () => {
  assert.equal(firstFailingRule(gatewayProfile(() => {}), 'en', 'darwin'), undefined);
});

const gatewayRows = [
  ['a direct route that is a name', 1, (p) => { p.excludeRoutes = ['example.com']; }],
  ['a direct route with prefix 33', 1, (p) => { p.excludeRoutes = ['10.0.0.0/33']; }],
  ['a subscription with credentials', 2, (p) => { p.excludeRoutesURL = 'https://u:p@example.com/x'; }],
  ['route sync together with the gateway', 3, (p) => { p.baseConfig.route_sync = { enabled: true }; }],
  ['a user name not matching the device', 4, (p) => { p.username = 'alice'; }],
  ['an account with a control character', 4, (p) => { p.baseConfig.account_id = 'a\u0007'; }],
  ['certificate verification off', 5, (p) => { p.verifyCertificate = false; }],
  ['userspace routing', 6, (p) => { p.baseConfig.userspace_routing = true; }],
  ['the default route on', 8, (p) => { p.setDefaultRoute = true; }],
  ['an unknown mode', 9, (p) => { gw(p).mode = 'bridge'; }],
  ['paired mode with forwarding managed', 11, (p) => { gw(p).mode = 'paired_services'; gw(p).manage_forwarding = true; gw(p).pairing = { port: 24443 }; }],
  ['a gateway name of 16 characters', 12, (p) => { gw(p).id = 'a'.repeat(16); }],
  ['a LAN interface starting with a blank', 13, (p) => { gw(p).lan_interface = ' en0'; }],
  ['a non-canonical published network', 14, (p) => { gw(p).published_cidrs = ['192.168.10.1/24']; }],
  ['a source overlapping a published network', 14, (p) => { gw(p).published_cidrs = ['10.0.0.0/8']; }],
  ['a loopback published network', 14, (p) => { gw(p).published_cidrs = ['127.0.0.0/8']; }],
  ['plain HTTP control address off loopback', 16, (p) => { gw(p).control_url = 'http://control.example.com'; }],
  ['a published network without a probe', 17, (p) => { gw(p).health_probes = {}; }],
  ['a probe target written with a leading zero', 18, (p) => { gw(p).health_probes = { '192.168.10.0/24': '192.168.10.02:443' }; }],
  ['a probe target outside its network', 18, (p) => { gw(p).health_probes = { '192.168.10.0/24': '192.168.11.2:443' }; }],
  ['grants on a plain NAT gateway', 19, (p) => { gw(p).mode = 'nat'; }],
  ['a grant with port 0', 20, (p) => { gw(p).service_grants = [{ protocol: '', address: '', port: 0 }]; }],
  ['a grant outside the published networks', 20, (p) => { gw(p).service_grants = [{ protocol: 'tcp', address: '10.1.1.1', port: 80 }]; }],
  ['duplicate grants', 21, (p) => { gw(p).service_grants = [{ protocol: 'udp', address: '192.168.10.3', port: 53 }, { protocol: 'udp', address: '192.168.10.3', port: 53 }]; }],
  ['a paired gateway without a port', 22, (p) => { gw(p).mode = 'paired_services'; }],
  ['a paired gateway with a malformed key', 23, (p) => { gw(p).mode = 'paired_services'; gw(p).pairing = { port: 24443, visitor_public_keys: [`${'A'.repeat(42)}B=`] }; }],
  ['a paired gateway with a repeated key', 23, (p) => { gw(p).mode = 'paired_services'; gw(p).pairing = { port: 24443, visitor_public_keys: [KEY, KEY] }; }],
];

for (const [name, rule, change] of gatewayRows) {
  test(`gateway profile with ${name} fails rule ${rule}`, () => {
    assert.equal(firstFailingRule(gatewayProfile(change), 'en', 'darwin')?.rule, rule);
  });
}

test('service modes are refused on linux, plain NAT needs one source on windows-like platforms', () => {
  assert.equal(firstFailingRule(gatewayProfile(() => {}), 'en', 'linux')?.rule, 10);
  const twoSources = (p) => { gw(p).allowed_sources = ['10.66.0.0/24', '10.67.0.0/24']; gw(p).health_probes = { '192.168.10.0/24': '192.168.10.2:443' }; };
  assert.equal(firstFailingRule(gatewayProfile(twoSources), 'en', 'darwin'), undefined);
  assert.equal(firstFailingRule(gatewayProfile(twoSources), 'en', 'windows')?.rule, 15);
  assert.equal(firstFailingRule(gatewayProfile(twoSources), 'en', 'browser')?.rule, 15);
});

test('messages follow the language and the LAN interface example follows the platform', () => {
  const p = gatewayProfile((q) => { gw(q).lan_interface = ''; });
  assert.equal(validateAdvancedSettings(p, 'en', 'darwin'), 'Enter a valid LAN adapter name, such as en0.');
  assert.equal(validateAdvancedSettings(p, 'zh-CN', 'windows'), '请填写有效的局域网网卡名称，例如 Ethernet。');
  assert.equal(validateAdvancedSettings(gatewayProfile((q) => { q.setDefaultRoute = true; }), 'fr', 'darwin'),
    '使用局域网网关前，请在“路由分流”中关闭默认流量通过隧道。');
});

test('direct rules up to the program\'s limit pass; one more is refused, naming the limit, in either language', () => {
  const routes = (n) => Array.from({ length: n }, (_, i) => `10.${i >> 8}.${i & 255}.0/24`);
  const plain = (n) => ({ username: 'u', verifyCertificate: true, setDefaultRoute: true, excludeRoutes: routes(n) });
  assert.equal(firstFailingRule(plain(3), 'en', 'darwin', 3), undefined);
  assert.equal(firstFailingRule(plain(4), 'en', 'darwin'), undefined, 'without a limit none is counted');
  assert.equal(firstFailingRule(plain(4), 'en', 'darwin', 3)?.rule, 40);
  assert.equal(validateAdvancedSettings(plain(4), 'en', 'darwin', 3),
    'Too many direct rules under IP routing: 4 entered, but one connection can route at most 3. Use fewer direct rules.');
  assert.equal(validateAdvancedSettings(plain(4), 'zh-CN', 'darwin', 3),
    '路由分流中的直连规则过多：已填写 4 条，但一次连接最多能设置 3 条。请减少直连规则。');
  const bad = plain(4);
  bad.excludeRoutes[3] = 'example.com';
  assert.equal(firstFailingRule(bad, 'en', 'darwin', 3)?.rule, 1, 'a rule that is no route is named first');
});

function visitorProfile(change) {
  const p = {
    username: 'u', verifyCertificate: true, setDefaultRoute: false, excludeRoutes: [],
    baseConfig: { lan_pair_visitor: { enabled: true, gateway_endpoint: '10.66.0.10:24443', gateway_public_key: KEY,
      forwards: [{ protocol: 'tcp', local_port: 18443, target: '192.168.10.2:443' }] } },
  };
  change(p);
  return p;
}
const vis = (p) => p.baseConfig.lan_pair_visitor;

const visitorRows = [
  ['a consistent visitor', undefined, () => {}],
  ['the default route on', 25, (p) => { p.setDefaultRoute = true; }],
  ['an endpoint with a name', 26, (p) => { vis(p).gateway_endpoint = 'gw.example.com:24443'; }],
  ['an endpoint in link-local space', 26, (p) => { vis(p).gateway_endpoint = '169.254.1.1:24443'; }],
  ['no forwards', 27, (p) => { vis(p).forwards = []; }],
  ['a forward to loopback', 28, (p) => { vis(p).forwards[0].target = '127.0.0.1:80'; }],
  ['a forward with local port 0', 28, (p) => { vis(p).forwards[0].local_port = 0; }],
  ['two forwards on one port', 29, (p) => { vis(p).forwards.push({ protocol: 'tcp', local_port: 18443, target: '192.168.10.3:80' }); }],
  ['the same port on another protocol', undefined, (p) => { vis(p).forwards.push({ protocol: 'udp', local_port: 18443, target: '192.168.10.3:53' }); }],
];
for (const [name, rule, change] of visitorRows) {
  test(`visitor with ${name} gives ${rule ?? 'no failure'}`, () => {
    assert.equal(firstFailingRule(visitorProfile(change), 'en', 'darwin')?.rule, rule);
  });
}
test('visitors are refused on linux', () => {
  assert.equal(firstFailingRule(visitorProfile(() => {}), 'en', 'linux')?.rule, 24);
});

function dnsProfile(change, fullTunnel = false) {
  const p = {
    username: `device_${DEVICE}`, verifyCertificate: true, setDefaultRoute: fullTunnel, excludeRoutes: [],
    baseConfig: { device_id: DEVICE, account_id: 'a', dns_proxy: { enabled: true } },
  };
  if (fullTunnel) p.baseConfig.route_sync = { enabled: true, control_url: 'https://control.example.com' };
  change(p.baseConfig.dns_proxy, p);
  return p;
}
const dnsRows = [
  ['only the enable box (defaults)', undefined, () => {}],
  ['a listen address with a name', 30, (d) => { d.listen = 'localhost:53'; }],
  ['a bracketed IPv6 listen address', undefined, (d) => { d.listen = '[::1]:5353'; }],
  ['a zero cache', 31, (d) => { d.cache_size = 0; }],
  ['a fractional time-out', 31, (d) => { d.timeout_ms = 2.5; }],
  ['a three-letter country', 32, (d) => { d.local_country = 'CHN'; }],
  ['emptied local upstreams', 33, (d) => { d.local_upstreams = []; d.cn_upstreams = []; }],
  ['emptied remote upstreams', 34, (d) => { d.remote_upstreams = []; d.global_upstreams = []; }],
  ['an unknown protocol', 35, (d) => { d.remote_upstreams = [{ proto: 'quic', addr: '1.1.1.1:853' }]; }],
  ['DoH over plain HTTP', 35, (d) => { d.remote_upstreams = [{ proto: 'doh', addr: 'http://dns.example/dns-query' }]; }],
  ['a remote rule list with a fragment', 38, (d) => { d.policies_url = 'https://example.com/p#x'; }],
  ['a rule with neither suffix nor keyword', 39, (d) => { d.policies = [{ group: 'local' }]; }],
  ['a rule with an unknown group', 39, (d) => { d.policies = [{ suffix: 'example.com', group: 'elsewhere' }]; }],
  ['a keyword with a blank', 39, (d) => { d.policies = [{ keyword: 'a b', group: 'block' }]; }],
  ['a suffix with a leading dot', undefined, (d) => { d.policies = [{ suffix: '.example.com', group: 'REMOTE' }]; }],
];
for (const [name, rule, change] of dnsRows) {
  test(`DNS proxy with ${name} gives ${rule ?? 'no failure'}`, () => {
    assert.equal(firstFailingRule(dnsProfile(change), 'en', 'darwin')?.rule, rule);
  });
}

test('authorized full tunnel allows empty local upstreams but needs distinct IPv4 hosts', () => {
  const empty = (d) => { d.local_upstreams = []; d.cn_upstreams = []; };
  assert.equal(firstFailingRule(dnsProfile(empty, true), 'en', 'darwin'), undefined);
  const named = (d) => { d.remote_upstreams = [{ proto: 'doh', addr: 'https://dns.example/dns-query' }]; };
  assert.equal(firstFailingRule(dnsProfile(named, true), 'en', 'darwin')?.rule, 36);
  const same = (d) => { d.remote_upstreams = [{ proto: 'tcp', addr: '223.5.5.5:53' }]; };
  assert.equal(firstFailingRule(dnsProfile(same, true), 'en', 'darwin')?.rule, 37);
  assert.equal(firstFailingRule(dnsProfile(same, false), 'en', 'darwin'), undefined);
});

test('route sync needs an HTTPS control address without a query', () => {
  const p = dnsProfile((d, q) => { q.baseConfig.dns_proxy = {}; q.baseConfig.route_sync = { enabled: true, control_url: 'https://c.example.com/x?y=1' }; });
  assert.equal(firstFailingRule(p, 'en', 'darwin')?.rule, 7);
  p.baseConfig.route_sync.control_url = 'http://127.0.0.1:8080';
  assert.equal(firstFailingRule(p, 'en', 'darwin')?.rule, 7);
});

test('only an enabled plain NAT gateway turned into a service mode counts as a migration', () => {
  const with_ = (g) => ({ baseConfig: { gateway: g } });
  assert.ok(isServiceModeMigration(with_({ enabled: true }), with_({ enabled: true, mode: 'nat_services' })));
  assert.ok(isServiceModeMigration(with_({ enabled: true, mode: 'nat' }), with_({ enabled: true, mode: 'paired_services' })));
  assert.ok(!isServiceModeMigration(with_({ enabled: false }), with_({ enabled: true, mode: 'nat_services' })));
  assert.ok(!isServiceModeMigration(with_({ enabled: true, mode: 'nat_services' }), with_({ enabled: true, mode: 'paired_services' })));
  assert.ok(!isServiceModeMigration(with_({ enabled: true }), with_({ enabled: true, mode: 'nat' })));
});
