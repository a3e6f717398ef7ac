import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fillAdvancedSettings, gatewayPanelState, parsePolicies, parseServiceGrants, parseUpstreams, readAdvancedSettings,
  stripSecretFields, advancedText,
} from '../src/advanced.js';
import { renderAdvancedSettings } from '../src/markup.js';
import { validateAdvancedSettings } from '../src/validation.js';

// A stand-in for the editor's form built from its real markup, so an id the
// editor uses but the markup lacks fails here.
function fakeRoot() {
  const html = renderAdvancedSettings();
  const els = new Map();
  for (const m of html.matchAll(/<(input|textarea|div|pre|p|details)([^>]*)\bid="([^"]+)"([^>]*)>/g)) {
    const attrs = m[2] + m[4];
    els.set(m[3], { id: m[3], type: /type="checkbox"/.test(attrs) ? 'checkbox' : m[1], value: '', checked: false, dataset: {}, hidden: false });
  }
  return {
    els,
    querySelector(sel) { return els.get(sel.slice(1)) ?? null; },
    set(id, value) { const el = els.get(id); if (el.type === 'checkbox') el.checked = value; else el.value = value; },
  };
}

const base = (baseConfig, extra = {}) => ({ id: 'p', username: 'u', verifyCertificate: true, setDefaultRoute: true,
  excludeRoutes: [], excludeRoutesURL: '', dnsServers: [], ...extra, ...(baseConfig ? { baseConfig } : {}) });

test('an untouched form reads back the same profile', () => {
  const profile = base({ dns_proxy: { enabled: true, listen: '127.0.0.1:5353' }, gateway: { enabled: false }, custom: 1 });
  const root = fakeRoot();
  fillAdvancedSettings(root, profile, 'darwin');
  assert.deepEqual(readAdvancedSettings(root, profile, 'darwin'), profile);
  const bare = base(undefined);
  fillAdvancedSettings(root, bare, 'darwin');
  assert.deepEqual(readAdvancedSettings(root, bare, 'darwin'), bare);
});

test('ticking the DNS proxy box writes every field of the section with its defaults', () => {
  const profile = base({});
  const root = fakeRoot();
  fillAdvancedSettings(root, profile, 'darwin');
  root.set('dns-proxy-enabled', true);
  const dns = readAdvancedSettings(root, profile, 'darwin').baseConfig.dns_proxy;
  assert.deepEqual(dns, {
    enabled: true, listen: '127.0.0.1:53', local_country: 'CN', cache_size: 4096, timeout_ms: 3000, enable_log: false,
    local_upstreams: [{ weight: 5, bind_addr: '', proto: 'udp', addr: '223.5.5.5:53' }, { weight: 5, bind_addr: '', proto: 'udp', addr: '119.29.29.29:53' }],
    remote_upstreams: [{ weight: 5, bind_addr: '', proto: 'udp', addr: '8.8.8.8:53' }, { weight: 5, bind_addr: '', proto: 'udp', addr: '1.1.1.1:53' }],
    policies: [], policies_url: '',
  });
  assert.equal(validateAdvancedSettings(readAdvancedSettings(root, profile, 'darwin'), 'en', 'darwin'), undefined);
});

test('editing the port of an upstream keeps its weight and bind address; emptying a list clears the legacy key', () => {
  const profile = base({ dns_proxy: { enabled: true, local_upstreams: [{ proto: 'udp', addr: '10.0.0.1:53', weight: 9, bind_addr: '192.0.2.10' }], cn_upstreams: [{ proto: 'udp', addr: '10.0.0.9:53' }] } });
  const root = fakeRoot();
  fillAdvancedSettings(root, profile, 'darwin');
  root.set('dns-local-upstreams', 'udp 10.0.0.1:5353');
  let dns = readAdvancedSettings(root, profile, 'darwin').baseConfig.dns_proxy;
  assert.deepEqual(dns.local_upstreams, [{ proto: 'udp', addr: '10.0.0.1:5353', weight: 9, bind_addr: '192.0.2.10' }]);
  root.set('dns-local-upstreams', '');
  dns = readAdvancedSettings(root, profile, 'darwin').baseConfig.dns_proxy;
  assert.deepEqual([dns.local_upstreams, dns.cn_upstreams], [[], []]);
});

// The editor's number fields are read as the whole number they show or as
// no number, which the rules refuse: "-1" is never saved as 1, nor
// "4.43e2" as 443 or 4432.
test('an advanced number field reads back as the whole number it shows, anything else is refused', () => {
  const rows = [
    // field, text, read back, refused with
    ['dns-cache-size', ' 512 ', 512, undefined],
    ['dns-cache-size', '-1', NaN, 'DNS cache size and query timeout must be positive integers.'],
    ['dns-timeout', '4.43e2', NaN, 'DNS cache size and query timeout must be positive integers.'],
    ['dns-timeout', '2e3', NaN, 'DNS cache size and query timeout must be positive integers.'],
    ['gateway-pairing-port', '24443', 24443, undefined],
    ['gateway-pairing-port', '-24443', NaN, 'The pairing port must be from 1 to 65535.'],
  ];
  for (const [id, text, want, message] of rows) {
    const profile = id === 'gateway-pairing-port'
      ? base({ gateway: { enabled: false, mode: 'paired_services', pairing: { port: 9 } } }, { setDefaultRoute: false })
      : base({ dns_proxy: { enabled: true } });
    const root = fakeRoot();
    fillAdvancedSettings(root, profile, 'darwin');
    root.set(id, text);
    const read = readAdvancedSettings(root, profile, 'darwin');
    const got = id === 'gateway-pairing-port' ? read.baseConfig.gateway.pairing.port
      : read.baseConfig.dns_proxy[id === 'dns-cache-size' ? 'cache_size' : 'timeout_ms'];
    assert.ok(Object.is(got, want), `${id} ${JSON.stringify(text)}: ${got}`);
    assert.equal(validateAdvancedSettings(read, 'en', 'darwin'), message, `${id} ${JSON.stringify(text)}`);
  }
});

test('upstream, policy and grant lines parse, bad lines become entries the validation refuses', () => {
  assert.deepEqual(parseUpstreams('https://dns.example/q\nTLS://9.9.9.9:853\n1.1.1.1:53', []).map((u) => [u.proto, u.addr]),
    [['doh', 'https://dns.example/q'], ['tls', '9.9.9.9:853'], ['udp', '1.1.1.1:53']]);
  assert.deepEqual(parsePolicies('suffix a.cn ; keyword x = LOCAL\nnonsense', [{ suffix: 'old', full: 'f.example' }]),
    [{ suffix: 'a.cn', full: 'f.example', keyword: 'x', group: 'local' }, { suffix: '', keyword: '', group: 'nonsense' }]);
  assert.deepEqual(parseServiceGrants('tcp 192.168.10.2:443\nTCP 192.168.10.2:0\nUDP 192.168.10.3:053'),
    [{ protocol: 'tcp', address: '192.168.10.2', port: 443 }, { protocol: '', address: '', port: 0 }, { protocol: '', address: '', port: 0 }]);
});

test('secret-looking keys are dropped at any depth before a profile leaves the page', () => {
  const out = stripSecretFields({ api_key: 1, privateKey: 2, 'client-secret': 3, nested: [{ Authorization: 4, keep: 5 }], tokenizer: 6, route_sync: { enabled: true } });
  assert.deepEqual(out, { nested: [{ keep: 5 }], route_sync: { enabled: true } });
  const root = fakeRoot();
  const profile = base({ api_key: 'k', gateway: { enabled: false } });
  fillAdvancedSettings(root, profile, 'darwin');
  assert.equal('api_key' in readAdvancedSettings(root, profile, 'darwin').baseConfig, false);
});

test('a saved plain NAT gateway stays plain until the restrict box is ticked; a new gateway starts in nat_services', () => {
  const nat = base({ gateway: { enabled: true, mode: 'nat', published_cidrs: ['192.168.10.0/24'] } }, { setDefaultRoute: false });
  const root = fakeRoot();
  fillAdvancedSettings(root, nat, 'darwin');
  assert.equal(readAdvancedSettings(root, nat, 'darwin').baseConfig.gateway.mode, 'nat');
  root.set('gateway-restrict-services', true);
  assert.equal(readAdvancedSettings(root, nat, 'darwin').baseConfig.gateway.mode, 'nat_services');

  const fresh = base({});
  fillAdvancedSettings(root, fresh, 'darwin');
  root.set('gateway-enabled', true);
  assert.equal(readAdvancedSettings(root, fresh, 'darwin').baseConfig.gateway.mode, 'nat_services');
  fillAdvancedSettings(root, fresh, 'linux');
  root.set('gateway-enabled', true);
  assert.equal(readAdvancedSettings(root, fresh, 'linux').baseConfig.gateway.mode, undefined);
});

test('requiring pairing turns the gateway into paired_services with the default port and no forwarding', () => {
  const profile = base({ gateway: { enabled: true, mode: 'nat_services', manage_forwarding: true } });
  const root = fakeRoot();
  fillAdvancedSettings(root, profile, 'darwin');
  root.set('gateway-pairing-required', true);
  root.set('gateway-pairing-keys', `${'A'.repeat(42)}E=\n`);
  const gw = readAdvancedSettings(root, profile, 'darwin').baseConfig.gateway;
  assert.deepEqual([gw.mode, gw.pairing, gw.manage_forwarding], ['paired_services', { port: 24443, visitor_public_keys: [`${'A'.repeat(42)}E=`] }, false]);
});

test('gateway panels follow the saved mode, the boxes and the platform', () => {
  const saved = (gateway) => ({ baseConfig: { gateway } });
  const legacy = gatewayPanelState(saved({ enabled: true }), { enabled: true, restrict: false, pairingRequired: false }, 'darwin');
  assert.deepEqual([legacy['gateway-legacy-access'], legacy['gateway-service-editor']], [true, false]);
  const paired = gatewayPanelState(saved({ enabled: true, mode: 'paired_services' }), { enabled: true }, 'darwin');
  assert.deepEqual([paired['gateway-pairing-saved'], paired['gateway-pairing-choice'], paired['gateway-nat-settings'], paired['gateway-paired-hint']], [true, false, false, true]);
  const browser = gatewayPanelState(saved({}), { enabled: true, pairingRequired: true }, 'browser');
  assert.deepEqual([browser['gateway-service-editor'], browser['gateway-pairing-editor'], browser['gateway-paired-hint']], [true, false, false]);
  const linux = gatewayPanelState(saved({}), { enabled: true }, 'linux');
  assert.equal(linux['gateway-service-editor'], false);
});

test('platform variants of the editor texts', () => {
  assert.ok(advancedText('cidrHint', 'en', 'windows').startsWith('Enter one IPv4 CIDR per line'));
  assert.ok(advancedText('cidrHint', 'en', 'darwin').startsWith('Enter one non-overlapping'));
  assert.ok(advancedText('gatewayHint', 'en', 'darwin').startsWith('The macOS gateway uses PF. Enable'));
  assert.ok(advancedText('gatewayHint', 'zh-CN', '').startsWith('Windows 网关使用 WinNAT。请关闭'));
  assert.equal(advancedText('gatewayHint', 'en', 'linux'), 'Disable authorized route sync and the default route. An administrator must approve published networks. A control URL requires device registration and certificate verification.');
});
