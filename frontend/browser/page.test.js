// Drives the built page in Debian's chromium against the preview backend.
// Run after a build into dist/ (scripts/test does both).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPage, skip } from './page_server.js';

// How long a test waits for what it needs at most. Generous: a loaded
// machine runs the page many times slower; every wait ends once its
// condition holds.
const LIMIT = 30_000;

let browser;
let base;
let stopPage;
before(async () => {
  if (!skip) ({ base, browser, stop: stopPage } = await startPage());
});
after(() => stopPage?.());

// The page's clock, held from its start: no timer fires and no time passes
// until the test moves it on (page.clock.runFor), so what the test looks at
// stays as it was however slow the machine (a notice on screen, a count-down,
// a poll that must not come).
const HELD_AT = Date.parse('2026-12-14T09:00:00Z');
async function holdClock(context) {
  await context.clock.install({ time: HELD_AT });
  await context.clock.pauseAt(HELD_AT);
}

async function openPage(locale = 'en-US', { held = false } = {}) {
  const context = await browser.newContext({ locale });
  context.setDefaultTimeout(LIMIT);
  if (held) await holdClock(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(base);
  await page.waitForSelector('#app:not(.is-loading)');
  return { page, errors, context };
}

test('the preview opens, connects, shows traffic and disconnects', { skip }, async () => {
  const { page, errors, context } = await openPage();
  assert.equal(await page.textContent('#status-title'), '未连接');
  assert.equal(await page.textContent('#runtime-mode'), '浏览器预览');
  assert.equal(await page.inputValue('#username'), 'demo.user');
  await page.click('#connection-action');
  await page.waitForFunction(() => document.querySelector('#status-card').dataset.status === 'connected');
  assert.equal(await page.textContent('#assigned-ip'), '10.25.0.18');
  assert.equal(await page.textContent('#connection-action-label'), '断开连接');
  assert.equal(await page.isDisabled('#server'), true, 'the form is locked while connected');
  await page.click('#connection-action');
  await page.waitForFunction(() => document.querySelector('#status-card').dataset.status === 'disconnected');
  assert.equal(await page.isDisabled('#server'), false);
  assert.deepEqual(errors, []);
  await context.close();
});

// A remembered password belongs to the server, port and user name it was
// saved for: edit one and the card asks for it again, and Connect without it
// stops in the form with the translated reason, in the window's language.
test('an edited server address asks for the password again', { skip }, async () => {
  const { page, errors, context } = await openPage('en-US', { held: true });
  await page.click('[data-lang="en"]');
  assert.match(await page.textContent('#status-message'), /^Ready: press Connect VPN/);
  await page.fill('#server', 'other.example.com');
  assert.equal(await page.textContent('#status-message'), 'Enter the password to connect');
  assert.equal(await page.isVisible('#credential-hint'), false, 'no saved password is offered for the new address');
  await page.click('#connection-action');
  assert.equal(await page.textContent('#toast'), 'Enter a password');
  assert.match(await page.getAttribute('#password', 'class') ?? '', /is-invalid/);
  assert.equal(await page.getAttribute('#status-card', 'data-status'), 'disconnected');
  // A notice still shown follows a change of language.
  await page.click('[data-lang="zh-CN"]');
  assert.equal(await page.textContent('#toast'), '请输入密码');
  await page.click('[data-lang="en"]');
  assert.equal(await page.textContent('#toast'), 'Enter a password');
  await page.fill('#server', ' VPN.example.com ');
  assert.match(await page.textContent('#status-message'), /^Ready: press Connect VPN/, 'the address it was saved for');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a bad port is refused before anything is saved, and the field is marked', { skip }, async () => {
  const { page, errors, context } = await openPage();
  await page.fill('#port', '0');
  await page.click('#save-profile');
  assert.equal(await page.textContent('#toast'), '端口必须在 1–65535 之间');
  assert.match(await page.getAttribute('#port', 'class') ?? '', /is-invalid/);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('harborline.mock-profile')).port);
  assert.equal(stored, 443);
  assert.deepEqual(errors, []);
  await context.close();
});

// A whole-number field keeps what was typed or pasted into it, whatever it
// is: what is not a whole number in range ("-443", "4.43e2") stays as it
// was put there and is marked at once, and Save refuses it with the
// field's message, never saving another number than the one shown. The
// mark follows the value as it is typed: it goes once the value is valid,
// not at the next Save.
test('a pasted "-443" stays in the port field and is marked, and its mark follows the value as it is typed', { skip }, async () => {
  const { page, errors, context } = await openPage();
  await page.click('[data-lang="en"]');
  const port = page.locator('#port');
  const marked = async (field) => /is-invalid/.test(await field.getAttribute('class') ?? '');
  const storedPort = () => page.evaluate(() => JSON.parse(localStorage.getItem('harborline.mock-profile')).port);
  for (const pasted of ['-443', '4.43e2', '443.0', 'port 9443!']) {
    await port.fill(pasted);
    assert.equal(await port.inputValue(), pasted, 'pasted: kept as it is');
    assert.equal(await marked(port), true, `${pasted}: marked before any Save`);
    await page.click('#save-profile');
    assert.equal(await page.textContent('#toast'), 'Port must be between 1 and 65535', pasted);
    assert.equal(await port.inputValue(), pasted, `${pasted}: still as it is after the refused Save`);
    assert.equal(await storedPort(), 443, `${pasted}: nothing saved`);
  }
  await port.fill('');
  await port.pressSequentially('8a4-4.3');
  assert.equal(await port.inputValue(), '8a4-4.3', 'typed key by key');
  assert.equal(await marked(port), true);
  await port.fill(' 8443 ');
  assert.equal(await marked(port), false, 'blanks around a whole number are no fault');
  await port.fill('443');
  assert.equal(await marked(port), false);

  await port.fill('70000');
  assert.equal(await marked(port), true, 'out of range: marked before any Save');
  await page.click('#save-profile');
  assert.equal(await page.textContent('#toast'), 'Port must be between 1 and 65535');
  await port.press('Backspace');
  assert.equal(await port.inputValue(), '7000');
  assert.equal(await marked(port), false, 'corrected: the mark is gone without a Save');
  await port.press('Backspace');
  await port.press('Backspace');
  await port.press('Backspace');
  await port.press('Backspace');
  assert.equal(await marked(port), false, 'emptied while typing: not marked yet');
  await page.click('#save-profile');
  assert.equal(await marked(port), true, 'Save says it is missing');
  await port.pressSequentially('8443');
  assert.equal(await marked(port), false);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('harborline.mock-profile')).port);
  assert.equal(stored, 443, 'nothing refused was saved');

  // The other fields Save checks follow the same rule.
  await page.click('#connection-advanced > summary');
  for (const [id, refused, fixed, toast] of [
    ['#mtu', '5a7b5', '1400', 'MTU must be between 576 and 65535'],
    ['#reconnect-tries', '-1', '3', 'Reconnect attempts must be an integer between 0 and 100'],
    ['#reconnect-delay', '1e2', '10', 'Reconnect delay must be an integer between 1 and 300 seconds'],
    ['#server', '', 'vpn.example.com', 'Enter a server address'],
  ]) {
    const field = page.locator(id);
    await field.fill(refused);
    assert.equal(await field.inputValue(), refused, `${id}: kept as it is`);
    await page.click('#save-profile');
    assert.equal(await page.textContent('#toast'), toast, id);
    assert.equal(await marked(field), true, id);
    await field.fill(fixed);
    assert.equal(await marked(field), false, `${id}: the mark goes once the value is valid`);
  }
  await page.click('#save-profile');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('harborline.mock-profile')).port === 8443);
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('harborline.mock-profile')));
  assert.deepEqual([saved.mtu, saved.maxReconnectTries, saved.reconnectDelay], [1400, 3, 10]);
  assert.deepEqual(errors, []);
  await context.close();
});

// The advanced settings' whole-number fields (DNS cache size and query
// timeout, the pairing port) are the connection form's kind: kept as typed,
// the mark following the value. Save marks the field a rule
// refused and shows it, from either card.
test('the advanced number fields keep what is typed, and their marks follow the value and what Save refused', { skip }, async () => {
  const { page, errors, context } = await openStatusPage('en');
  await page.evaluate(() => {
    const api = window.go.main.GUIApp;
    const save = api.SaveProfile;
    api.SaveProfile = (p) => { window.__saved = p; return save(p); };
  });
  const marked = async (id) => /is-invalid/.test(await page.getAttribute(id, 'class') ?? '');
  const focused = () => page.evaluate(() => document.activeElement?.id);
  const open = async (section) => {
    if (await page.isVisible('#back-connection')) await page.click('#back-connection');
    if (!(await page.isVisible(`#section-${section}`))) await page.click('#connection-advanced > summary');
    await page.click(`#section-${section}`);
  };
  for (const [section, id, refused, keys, fixed] of [
    ['dns-settings', '#dns-cache-size', '0', ['7'], '07'],
    ['dns-settings', '#dns-timeout', '0', ['7'], '07'],
    ['gateway-settings', '#gateway-pairing-port', '65536', ['Backspace'], '6553'],
  ]) {
    await open(section);
    if (section === 'gateway-settings') {
      // The pairing port shows on the Mac once pairing is asked for.
      await page.check('#gateway-enabled');
      await page.check('#gateway-pairing-required');
    }
    const field = page.locator(id);
    await field.fill('');
    await field.pressSequentially('2a0-4.8');
    assert.equal(await field.inputValue(), '2a0-4.8', `${id}: typed key by key`);
    assert.equal(await marked(id), true, `${id}: typed key by key`);
    await field.fill('-1024');
    assert.equal(await field.inputValue(), '-1024', `${id}: pasted`);
    assert.equal(await marked(id), true, `${id}: pasted`);
    await field.fill('1024');
    assert.equal(await marked(id), false, id);
    await field.fill(refused);
    assert.equal(await marked(id), true, `${id}: refused as typed, before any Save`);
    for (const key of keys) await field.press(key === 'Backspace' ? key : `Digit${key}`);
    assert.equal(await field.inputValue(), fixed, id);
    assert.equal(await marked(id), false, `${id}: corrected, the mark is gone`);
  }
  await page.uncheck('#gateway-pairing-required');
  await page.uncheck('#gateway-enabled');

  await open('dns-settings');
  await page.check('#dns-proxy-enabled');
  await page.fill('#dns-cache-size', '');
  await page.click('#save-advanced-profile');
  assert.equal(await page.textContent('#toast'), 'DNS cache size and query timeout must be positive integers.');
  assert.equal(await marked('#dns-cache-size'), true, 'Save marks the emptied field');
  assert.equal(await marked('#dns-timeout'), false, 'and only the one refused');
  assert.equal(await focused(), 'dns-cache-size');
  // Save on the connection card shows the refused field in its section.
  await page.click('#back-connection');
  await page.click('#save-profile');
  assert.equal(await page.textContent('#advanced-title'), 'DNS proxy');
  assert.equal(await focused(), 'dns-cache-size');
  assert.equal(await page.evaluate(() => window.__saved), undefined, 'nothing refused was saved');
  await page.locator('#dns-cache-size').pressSequentially('4096');
  assert.equal(await marked('#dns-cache-size'), false);
  await page.click('#save-advanced-profile');
  await page.waitForFunction(() => window.__saved);
  const dns = await page.evaluate(() => window.__saved.baseConfig.dns_proxy);
  assert.deepEqual([dns.cache_size, dns.timeout_ms], [4096, 7]);
  assert.deepEqual(errors, []);
  await context.close();
});

// Save and Connect mark every number they refuse, whether typed wrong
// (marked as typed) or emptied (not marked while typing), and focus and
// name the first; a Save after one is fixed keeps the others marked.
test('Save with several refused numbers leaves every one marked and focuses the first', { skip }, async () => {
  const { page, errors, context } = await openPage();
  await page.click('[data-lang="en"]');
  await page.click('#connection-advanced > summary');
  const marked = () => page.$$eval('.is-invalid', (els) => els.map((el) => el.id));
  const focused = () => page.evaluate(() => document.activeElement?.id);
  const stored = () => page.evaluate(() => {
    const p = JSON.parse(localStorage.getItem('harborline.mock-profile'));
    return [p.port, p.mtu, p.routeMetric, p.reconnectDelay];
  });
  const before = await stored();
  await page.fill('#port', '0');
  await page.fill('#mtu', '575');
  await page.fill('#route-metric', '70000');
  await page.fill('#reconnect-delay', '');
  assert.deepEqual(await marked(), ['port', 'mtu', 'route-metric'], 'marked as typed; the emptied one not yet');
  await page.click('#save-profile');
  assert.equal(await page.textContent('#toast'), 'Port must be between 1 and 65535');
  assert.deepEqual(await marked(), ['port', 'reconnect-delay', 'mtu', 'route-metric']);
  assert.equal(await focused(), 'port');

  await page.fill('#port', '8443');
  await page.click('#save-profile');
  assert.equal(await page.textContent('#toast'), 'MTU must be between 576 and 65535');
  assert.deepEqual(await marked(), ['reconnect-delay', 'mtu', 'route-metric'], 'the fixed one alone is unmarked');
  assert.equal(await focused(), 'mtu');
  await page.click('#connection-action');
  assert.deepEqual(await marked(), ['reconnect-delay', 'mtu', 'route-metric'], 'so for Connect');
  assert.equal(await page.getAttribute('#status-card', 'data-status'), 'disconnected');
  assert.deepEqual(await stored(), before, 'nothing refused was saved');

  await page.fill('#mtu', '1400');
  await page.fill('#route-metric', '50');
  await page.fill('#reconnect-delay', '10');
  await page.click('#save-profile');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('harborline.mock-profile')).port === 8443);
  assert.deepEqual(await stored(), [8443, 1400, 50, 10]);
  assert.deepEqual(await marked(), []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('switching to English re-applies every text and is remembered', { skip }, async () => {
  const { page, errors, context } = await openPage();
  await page.click('[data-lang="en"]');
  assert.equal(await page.textContent('#status-title'), 'Disconnected');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.textContent('#close-notice'), 'Preview mode · Connection is simulated');
  assert.equal(await page.evaluate(() => localStorage.getItem('tessaro:client-language')), 'en');
  await page.reload();
  await page.waitForSelector('#app:not(.is-loading)');
  assert.equal(await page.textContent('#connection-action-label'), 'Connect VPN');
  assert.deepEqual(errors, []);
  await context.close();
});

test('an advanced section opens alone and its validation blocks the save', { skip }, async () => {
  const { page, errors, context } = await openPage();
  await page.click('[data-lang="en"]');
  await page.click('#connection-advanced > summary');
  await page.click('#section-dns-settings');
  assert.equal(await page.isVisible('#connection-settings-card'), false);
  assert.equal(await page.textContent('#advanced-title'), 'DNS proxy');
  await page.check('#dns-proxy-enabled');
  await page.fill('#dns-cache-size', '0');
  await page.click('#save-advanced-profile');
  assert.equal(await page.textContent('#toast'), 'DNS cache size and query timeout must be positive integers.');
  await page.fill('#dns-cache-size', '2048');
  await page.click('#save-advanced-profile');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('harborline.mock-profile')).baseConfig?.dns_proxy?.cache_size === 2048);
  assert.deepEqual(errors, []);
  await context.close();
});

// The advanced settings are filled just after the first frame; a Save
// pressed in the very moment the page shows its first state (before that
// fill) still saves the stored route list, not the empty field under it.
test('a save pressed as the page shows its first state keeps the settings not yet shown', { skip }, async () => {
  const { page, errors, context } = await openPage();
  await page.click('#connection-advanced > summary');
  await page.click('#section-route-split-settings');
  await page.fill('#exclude-routes', '192.168.50.0/24');
  await page.click('#save-advanced-profile');
  const stored = () => JSON.parse(localStorage.getItem('harborline.mock-profile')).excludeRoutes;
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('harborline.mock-profile')).excludeRoutes[0] === '192.168.50.0/24');

  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      const app = document.getElementById('app');
      if (!app || !app.classList.contains('app-shell') || app.classList.contains('is-loading')) return;
      observer.disconnect();
      window.routesBeforeSave = document.getElementById('exclude-routes').value;
      document.getElementById('save-profile').click();
      window.saveClicked = true;
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
  });
  await page.reload();
  await page.waitForFunction(() => window.saveClicked && !document.getElementById('saved-mark').hidden);
  assert.equal(await page.evaluate(() => window.routesBeforeSave), '', 'the click came before the fill');
  assert.deepEqual(await page.evaluate(stored), ['192.168.50.0/24']);
  assert.equal(await page.inputValue('#exclude-routes'), '192.168.50.0/24');
  assert.deepEqual(errors, []);
  await context.close();
});

// The preview logs in the stored profile's language (Chinese here),
// whatever the page shows; the check result follows the page's language.
test('the drawer shows the preview logs and a simulated check result', { skip }, async () => {
  const { page, errors, context } = await openPage();
  await page.click('[data-lang="en"]');
  await page.click('#activity-toggle');
  await page.waitForSelector('#log-list li:has-text("界面预览已就绪")');
  assert.equal(await page.isVisible('#activity-backdrop'), true);
  await page.click('#diagnostics-tab');
  await page.click('#preview-repair');
  await page.waitForSelector('#repair-result:not([hidden])');
  assert.match(await page.textContent('#repair-result'), /^Check completed/);
  assert.match(await page.textContent('#repair-result'), /Simulate inspecting DNS assignments/);
  await page.keyboard.press('Escape');
  await page.click('[data-lang="zh-CN"]');
  await page.click('#activity-toggle');
  assert.match(await page.textContent('#repair-result'), /^检查完成/);
  assert.match(await page.textContent('#repair-result'), /模拟检查 DNS 配置/);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#activity-panel'), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a new profile is listed before it is saved and deleting it calls no delete', { skip }, async () => {
  const { page, errors, context } = await openPage();
  await page.click('[data-lang="en"]');
  await page.click('#new-profile');
  assert.equal(await page.textContent('#profile-count'), '2');
  assert.equal(await page.textContent('.profile-entry:last-child span:not(.icon)'), 'New connection');
  await page.click('#delete-profile');
  await page.click('#confirm-dialog-confirm');
  await page.waitForFunction(() => document.querySelector('#profile-count').textContent === '1');
  assert.equal(await page.inputValue('#username'), 'demo.user', 'the stored profile is still there');
  assert.deepEqual(errors, []);
  await context.close();
});

// A bound controller stand-in: records calls and lets the test send the
// shell's events.
const fakeShell = () => {
  const calls = [];
  const handlers = {};
  const profile = { id: 'p1', name: 'Office', server: 'vpn.example.com', username: 'u', language: 'en' };
  window.__calls = calls;
  window.__emit = (name, payload) => (handlers[name] || []).forEach((cb) => cb(payload));
  window.runtime = { EventsOn: (name, cb) => { (handlers[name] ||= []).push(cb); return () => {}; } };
  const record = (name, result) => (...args) => { calls.push(name); return Promise.resolve(typeof result === 'function' ? result(...args) : result); };
  window.go = { main: { GUIApp: {
    GetRuntimeInfo: record('GetRuntimeInfo', { platform: 'darwin', version: '9.9.9' }),
    LoadProfile: record('LoadProfile', profile),
    ListProfiles: record('ListProfiles', [profile]),
    GetState: record('GetState', { status: 'disconnected' }),
    GetRecentLogs: record('GetRecentLogs', []),
    GetWindowActivityState: record('GetWindowActivityState', { visible: true, revision: 1, nativeStatus: 'visible' }),
    ReportFrontendActivity: record('ReportFrontendActivity', (a) => { calls.push(JSON.stringify(a)); return null; }),
    ListPhysicalInterfaces: record('ListPhysicalInterfaces', []),
  } } };
};

test('with a bound controller, hidden windows stop reading state and showing again reads at once', { skip }, async () => {
  const context = await browser.newContext({ locale: 'en-US' });
  context.setDefaultTimeout(LIMIT);
  await holdClock(context);
  await context.addInitScript(fakeShell);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(base);
  await page.waitForSelector('#app:not(.is-loading)');
  await page.waitForFunction(() => document.querySelector('#version-badge').textContent === '9.9.9');
  assert.equal(await page.isVisible('#network-exit-nav'), false, 'no exit entry on darwin');
  assert.equal(await page.textContent('#close-notice'), 'Closing the window or quitting the app disconnects the VPN');
  assert.equal(await page.textContent('#runtime-mode'), 'macOS native');

  const reads = () => page.evaluate(() => window.__calls.filter((c) => c === 'GetState').length);
  const readsShown = await reads();
  await page.clock.runFor(3000);
  assert.equal(await reads(), readsShown + 3, 'a read every second while shown');

  await page.evaluate(() => window.__emit('gui:visibility', { visible: false, revision: 2 }));
  assert.match(await page.getAttribute('#app', 'class'), /ui-paused/);
  const readsWhenHidden = await reads();
  await page.clock.runFor(5000);
  assert.equal(await reads(), readsWhenHidden, 'no reads while hidden');
  // a state event while hidden only replaces the state
  await page.evaluate(() => window.__emit('vpn:state', { status: 'connected', assignedIP: '10.0.0.9' }));
  assert.equal(await page.textContent('#assigned-ip'), '—');
  // a stale revision changes nothing
  await page.evaluate(() => window.__emit('gui:visibility', { visible: true, revision: 2 }));
  assert.match(await page.getAttribute('#app', 'class'), /ui-paused/);

  await page.evaluate(() => window.__emit('gui:visibility', { visible: true, revision: 3 }));
  assert.doesNotMatch(await page.getAttribute('#app', 'class'), /ui-paused/);
  await page.waitForFunction((n) => window.__calls.filter((c) => c === 'GetState').length > n, readsWhenHidden);
  const reports = await page.evaluate(() => window.__calls.filter((c) => c.startsWith('{')).map((c) => JSON.parse(c)));
  assert.deepEqual(reports.map((r) => r.active), [false, true]);
  assert.deepEqual(Object.keys(reports[1]).sort(), ['active', 'logRenders', 'stateReads']);
  assert.ok(await page.evaluate(() => window.__calls.filter((c) => c === 'GetRecentLogs').length >= 2), 'recent logs reloaded on showing');
  assert.deepEqual(errors, []);
  await context.close();
});

test('connecting through an unavailable interface is refused; the picker lists the preview interfaces', { skip }, async () => {
  const { page, errors, context } = await openPage();
  await page.click('[data-lang="en"]');
  await page.waitForSelector('#physical-interface option[value="en1"]', { state: 'attached' });
  assert.deepEqual(await page.$$eval('#physical-interface option', (os) => os.map((o) => [o.value, o.textContent, o.disabled])), [
    ['', 'Automatic (recommended)', false],
    ['en0', 'Ethernet (en0)', false],
    ['en10', 'USB Ethernet (en10)', false],
    ['en1', 'Wi-Fi (en1) · Unavailable', true],
  ]);
  assert.match(await page.textContent('#physical-interface-hint'), /Detected: Ethernet \(en0\) · IP 192\.0\.2\.10/);
  await page.click('[data-lang="zh-CN"]');
  assert.match(await page.textContent('#physical-interface-hint'), /自动检测：Ethernet \(en0\) · IP 192\.0\.2\.10/);
  await page.click('[data-lang="en"]');
  // a disabled option cannot be picked by hand; a saved choice can still hold it
  await page.evaluate(() => { const s = document.querySelector('#physical-interface'); s.value = 'en1'; });
  await page.click('#connection-action');
  assert.equal(await page.textContent('#toast'), 'The selected interface is unavailable. Connect it, choose another interface, or select Automatic.');
  assert.equal(await page.evaluate(() => document.querySelector('#status-card').dataset.status), 'disconnected');
  assert.deepEqual(errors, []);
  await context.close();
});

// A bound controller on platform "windows" whose network-exit operations a
// test can answer slowly, fail or feed snapshots to.
const exitShell = () => {
  const calls = [];
  const handlers = {};
  window.__calls = calls;
  window.__emit = (name, payload) => (handlers[name] || []).forEach((cb) => cb(payload));
  window.runtime = { EventsOn: (name, cb) => { (handlers[name] ||= []).push(cb); return () => {}; } };
  let identity = { signedIn: false, schemaVersion: 1, scope: 'platform_pool', resumeOnLaunch: false, requested: false };
  let releaseLogin;
  window.__finishLogin = (ok) => releaseLogin?.(ok);
  const record = (name, fn) => (...args) => { calls.push(name + (args.length ? ' ' + JSON.stringify(args) : '')); return Promise.resolve().then(() => fn(...args)); };
  window.go = { main: { GUIApp: {
    GetRuntimeInfo: record('GetRuntimeInfo', () => ({ platform: 'windows', version: '9.9.9' })),
    LoadProfile: record('LoadProfile', () => ({ id: 'p1', name: 'Office', server: 'vpn.example.com', username: 'u' })),
    ListProfiles: record('ListProfiles', () => []),
    GetState: record('GetState', () => ({ status: 'disconnected' })),
    GetRecentLogs: record('GetRecentLogs', () => []),
    GetWindowActivityState: record('GetWindowActivityState', () => ({ visible: true, revision: 1, nativeStatus: 'visible' })),
    ReportFrontendActivity: record('ReportFrontendActivity', () => null),
    ListPhysicalInterfaces: record('ListPhysicalInterfaces', () => []),
    GetNetworkExitIdentity: record('GetNetworkExitIdentity', () => identity),
    GetNetworkExitSnapshot: record('GetNetworkExitSnapshot', () => ({ schemaVersion: 1, sdkVersion: '0.1.0-p4.1', runID: '', sequence: 0, state: 'off', code: '', sessions: 0, bytesIn: 0, bytesOut: 0 })),
    LoginNetworkExit: record('LoginNetworkExit', () => new Promise((resolve, reject) => {
      releaseLogin = (ok) => {
        if (!ok) { reject(new Error('authentication_failed')); return; }
        identity = { ...identity, signedIn: true, accountLabel: 'alice', expiresAt: '2099-01-01T00:00:00Z' };
        resolve(identity);
      };
    })),
    StartNetworkExit: record('StartNetworkExit', () => 'run-1'),
    StopNetworkExit: record('StopNetworkExit', () => null),
    SetNetworkExitResumeOnLaunch: record('SetNetworkExitResumeOnLaunch', () => { throw new Error('identity_conflict'); }),
  } } };
};

test('the network-exit page signs in, refuses a start without consent and follows snapshots forward only', { skip }, async () => {
  const context = await browser.newContext({ locale: 'en-US' });
  context.setDefaultTimeout(LIMIT);
  await context.addInitScript(exitShell);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(base);
  await page.waitForSelector('#app:not(.is-loading)');
  await page.click('[data-lang="en"]');
  await page.waitForFunction(() => !document.querySelector('#network-exit-nav').hidden);
  await page.click('#network-exit-nav');
  await page.waitForSelector('#exit-login-form:not([hidden])');
  assert.equal(await page.textContent('#exit-state'), 'Off');
  assert.equal(await page.textContent('#exit-account-label'), 'Sign in with a separate exit account');

  // A failed sign-in: the password is gone from the field at once and stays gone.
  await page.fill('#exit-account', 'alice');
  await page.fill('#exit-password', 'hunter2');
  await page.click('#exit-login');
  assert.equal(await page.inputValue('#exit-password'), '');
  await page.evaluate(() => window.__finishLogin(false));
  await page.waitForFunction(() => document.querySelector('#exit-error').textContent === 'Authentication failed. Check the account.');

  // A stop during a slow sign-in abandons it: its answer is never shown.
  await page.fill('#exit-password', 'hunter2');
  await page.click('#exit-login');
  assert.equal(await page.textContent('#exit-stop'), 'Cancel operation');
  await page.click('#exit-stop');
  await page.evaluate(() => window.__finishLogin(false));
  await page.waitForFunction(() => window.__calls.some((c) => c.startsWith('StopNetworkExit')));
  await page.waitForFunction(() => document.querySelector('#exit-error').hidden);

  await page.fill('#exit-password', 'hunter2');
  await page.click('#exit-login');
  await page.evaluate(() => window.__finishLogin(true));
  await page.waitForSelector('#exit-login-form[hidden]', { state: 'attached' });
  assert.equal(await page.textContent('#exit-account-label'), 'alice');
  const logins = await page.evaluate(() => window.__calls.filter((c) => c.startsWith('LoginNetworkExit')));
  assert.match(logins[0], /"password":"hunter2"/, 'the request carried the password to the controller');
  assert.equal(await page.inputValue('#exit-password'), '');

  // Start without consent calls nothing.
  await page.click('#exit-start');
  assert.equal(await page.textContent('#exit-error'), 'Confirm the platform sharing scope first.');
  assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.startsWith('StartNetworkExit')).length), 0);
  await page.check('#exit-consent');
  await page.click('#exit-start');
  await page.waitForFunction(() => window.__calls.some((c) => c === 'StartNetworkExit ["platform_pool",false]'));

  // Snapshots only move forward: a lower sequence or another run at the same sequence is ignored.
  await page.evaluate(() => window.__emit('network-exit:state', { schemaVersion: 1, runID: 'run-1', sequence: 5, state: 'in_use', code: '', sessions: 1, bytesIn: 2048, bytesOut: 0 }));
  await page.waitForFunction(() => document.querySelector('#exit-state').textContent === 'In use');
  await page.evaluate(() => window.__emit('network-exit:state', { schemaVersion: 1, runID: 'run-1', sequence: 4, state: 'off', code: '', sessions: 0, bytesIn: 0, bytesOut: 0 }));
  await page.evaluate(() => window.__emit('network-exit:state', { schemaVersion: 1, runID: 'run-2', sequence: 5, state: 'off', code: '', sessions: 0, bytesIn: 0, bytesOut: 0 }));
  assert.equal(await page.textContent('#exit-state'), 'In use');
  assert.equal(await page.textContent('#exit-connections'), '1');
  assert.equal(await page.textContent('#exit-received'), '2.00 KB');
  assert.equal(await page.isDisabled('#exit-start'), true, 'no second start while active');
  assert.equal(await page.isDisabled('#exit-consent'), true);

  // A failed resume setting is explained by its code.
  await page.click('#exit-resume');
  await page.waitForFunction(() => document.querySelector('#exit-error').textContent === 'The exit identity changed. Sign in again.');
  assert.deepEqual(errors, []);
  await context.close();
});

test('on the preview the network-exit page is read-only with the preview hint', { skip }, async () => {
  const { page, errors, context } = await openPage();
  await page.click('[data-lang="en"]');
  await page.click('#network-exit-nav');
  await page.waitForFunction(() => document.querySelector('#exit-state-hint').textContent !== '');
  assert.equal(await page.textContent('#exit-state-hint'), 'Browser preview cannot sign in or provide a network exit.');
  for (const id of ['#exit-login', '#exit-account', '#exit-password', '#exit-start', '#exit-stop', '#exit-diagnostics']) {
    assert.equal(await page.isDisabled(id), true, id);
  }
  assert.equal(await page.textContent('#exit-error'), 'Use the Windows client.');
  assert.deepEqual(errors, []);
  await context.close();
});

// A bound controller whose state the test sets: GetState answers it and the
// "vpn:state" event carries it, as the controller does.
const statusShell = () => {
  const handlers = {};
  const profiles = [
    { id: 'p1', name: 'Office', server: 'vpn.example.com', username: 'u', language: 'en' },
    { id: 'p2', name: 'Home', server: 'home.example.com', username: 'h', language: 'en' },
  ];
  window.__calls = [];
  window.__state = { status: 'disconnected' };
  window.__logs = [];
  window.__emit = (name, payload) => (handlers[name] || []).forEach((cb) => cb(payload));
  window.__setState = (s) => { window.__state = s; window.__emit('vpn:state', s); };
  window.runtime = { EventsOn: (name, cb) => { (handlers[name] ||= []).push(cb); return () => {}; } };
  // window.__answerDelay, when a test sets it: the controller answers that
  // many milliseconds late. window.__holdAnswers: it answers once the test
  // calls window.__releaseAnswers().
  const released = new Promise((r) => { window.__releaseAnswers = r; });
  const answer = () => (window.__holdAnswers ? released
    : window.__answerDelay ? new Promise((r) => setTimeout(r, window.__answerDelay)) : Promise.resolve());
  const rec = (name, fn) => (...args) => { window.__calls.push(name); return answer().then(() => fn(...args)); };
  window.go = { main: { GUIApp: {
    GetRuntimeInfo: rec('GetRuntimeInfo', () => ({ platform: 'darwin', version: '1.2.27' })),
    LoadProfile: rec('LoadProfile', () => profiles[0]),
    ListProfiles: rec('ListProfiles', () => profiles),
    GetProfile: rec('GetProfile', (id) => profiles.find((p) => p.id === id)),
    SaveProfile: rec('SaveProfile', (p) => p),
    ImportProfile: rec('ImportProfile', () => ({ id: 'p3', name: 'Imported', server: 'imported.example.com', username: 'i', language: 'en' })),
    Connect: rec('Connect', () => {
      if (window.__connectError) throw new Error(window.__connectError);
      window.__setState({ status: 'connecting', message: 'Opening secure channel...' });
      return null;
    }),
    Disconnect: rec('Disconnect', () => null),
    GetState: rec('GetState', () => window.__state),
    GetRecentLogs: rec('GetRecentLogs', () => window.__logs),
    GetWindowActivityState: rec('GetWindowActivityState', () => ({ visible: true, revision: 1, nativeStatus: 'visible' })),
    ReportFrontendActivity: rec('ReportFrontendActivity', () => null),
    ListPhysicalInterfaces: rec('ListPhysicalInterfaces', () => [
      { name: 'en0', serviceName: 'Ethernet', ipAddress: '192.0.2.10', gateway: '192.0.2.1', available: true, automatic: true }]),
  } } };
};

async function openStatusPage(language, viewport, { held = false } = {}) {
  const context = await browser.newContext({ locale: 'en-US', ...(viewport ? { viewport } : {}) });
  context.setDefaultTimeout(LIMIT);
  if (held) await holdClock(context);
  await context.addInitScript(statusShell);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(base);
  await page.waitForSelector('#app:not(.is-loading)');
  await page.waitForFunction(() => document.querySelector('#version-badge').textContent === '1.2.27');
  if (language) await page.click(`[data-lang="${language}"]`);
  return { page, errors, context };
}

// Counts the frames in which the page is built but still waits for its first
// answers: the dimmed page the user sees.
const countDimmedFrames = () => {
  window.__dimmedFrames = 0;
  const look = () => {
    const app = document.getElementById('app');
    if (app && app.classList.contains('is-loading') && app.childElementCount > 0) window.__dimmedFrames += 1;
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
};

// The answers that come in time come 40 ms after the questions, before the
// page's own 200 ms mark: the two timers fire in that order however slow the
// machine. The late answers are held until the test has seen the dimmed page.
for (const [name, late] of [
  ['first answers that come while the page loads are in its first frame, without a dimmed page before', false],
  ['first answers that come late leave the dimmed page with the defaults until they come', true],
]) {
  test(name, { skip }, async () => {
    const context = await browser.newContext({ locale: 'en-US' });
    context.setDefaultTimeout(LIMIT);
    await context.addInitScript((held) => { if (held) window.__holdAnswers = true; else window.__answerDelay = 40; }, late);
    await context.addInitScript(statusShell);
    await context.addInitScript(countDimmedFrames);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(base);
    if (late) {
      await page.waitForSelector('#app.is-loading #server', { state: 'attached' });
      assert.equal(await page.inputValue('#server'), '');
      await page.waitForFunction(() => window.__dimmedFrames > 0);
      await page.evaluate(() => window.__releaseAnswers());
    }
    await page.waitForSelector('#app:not(.is-loading)');
    assert.equal(await page.inputValue('#server'), 'vpn.example.com');
    assert.equal(await page.textContent('#status-title'), 'Disconnected');
    assert.equal(await page.evaluate(() => window.__dimmedFrames > 0), late);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

// What the status card shows, field by field, and the words outside the details.
const readCard = (page) => page.evaluate(() => {
  const text = (id) => document.getElementById(id).textContent;
  const shown = (id) => !document.getElementById(id).hidden;
  const details = document.getElementById('status-details');
  const words = ['status-title', 'status-message', 'status-progress', 'status-hint', 'status-details-label',
    'connection-action-label', 'footer-status'].map(text).concat([...document.querySelectorAll('.stat-label')].map((e) => e.textContent));
  return {
    status: document.getElementById('status-card').dataset.status,
    title: text('status-title'),
    headline: text('status-message'),
    progress: shown('status-progress') ? text('status-progress') : '',
    hint: shown('status-hint') ? text('status-hint') : '',
    details: shown('status-details') ? text('status-details-text') : '',
    detailsOpen: details.open,
    words: words.join('\n'),
  };
});

const englishSentence = /[A-Za-z]{2,}[ ,.'’-]+[A-Za-z]{2,}/;
const rawKey = /\b[a-z]+_[a-z_]+\b|\b[a-z]+[A-Z][A-Za-z]+\b|undefined|null/;
const { FAILURE_CODES, REASON_CODES } = await import('../src/status_words.js');

const cardStates = () => {
  const soon = new Date(HELD_AT + 40_000).toISOString();
  const rows = [
    ['idle', { status: 'disconnected' }],
    ['connecting', { status: 'connecting', message: 'Opening secure channel...' }],
    ['authenticating', { status: 'authenticating', message: 'Negotiating PPP authentication' }],
    ['configuring', { status: 'configuring_network', message: 'Configuring VPN network' }],
    ['connected', { status: 'connected', message: 'Secure tunnel active', assignedIP: '192.168.30.10', connectedAt: new Date().toISOString() }],
    ['disconnecting', { status: 'disconnecting', message: 'Restoring network settings...' }],
    ['cleanup left', { status: 'error', message: 'Disconnect failed', error: 'restore network: route delete failed', errorCode: 'cleanup_failed', cleanupRequired: true }],
  ];
  for (const reasonCode of REASON_CODES) {
    rows.push([`reconnecting ${reasonCode}`, {
      status: 'reconnecting', message: 'Heartbeat response timeout, triggering reconnect',
      reconnect: { attempt: 3, limit: 5, step: 'waiting', nextAttemptAt: soon, reason: 'Heartbeat response timeout, triggering reconnect', reasonCode, lastError: 'health check failed after reconnect', lastErrorCode: 'health_check' },
    }]);
  }
  for (const step of ['connecting', 'verifying', 'network']) {
    rows.push([`reconnecting ${step}`, { status: 'reconnecting', message: 'Message loop connection error',
      reconnect: { attempt: 2, limit: 5, step, reason: 'Message loop connection error', reasonCode: 'link_lost' } }]);
  }
  for (const code of FAILURE_CODES) {
    rows.push([`error ${code}`, { status: 'error', message: 'Connection failed', error: `waiting for reconnect network readiness: technical text of ${code}`, errorCode: code }]);
  }
  return rows;
};

for (const language of ['zh-CN', 'en']) {
  test(`every state and error class reads in ${language} words, the technical text folded`, { skip }, async () => {
    const { page, errors, context } = await openStatusPage(language, undefined, { held: true });
    for (const [name, s] of cardStates()) {
      await page.evaluate((st) => window.__setState(st), s);
      const card = await readCard(page);
      assert.equal(card.status, s.status, name);
      assert.ok(card.title && card.headline, `${name}: a title and a headline`);
      assert.doesNotMatch(card.words, rawKey, `${name}: no raw key in ${JSON.stringify(card.words)}`);
      if (language === 'zh-CN') {
        const visible = card.words.replace(/SSTP|VPN|TLS|IP|DNS|CA/g, '');
        assert.doesNotMatch(visible, englishSentence, `${name}: no English sentence in ${JSON.stringify(card.words)}`);
      } else {
        assert.doesNotMatch(card.words, /[\u4e00-\u9fff]/, `${name}: no Chinese in the English view`);
      }
      if (s.status === 'error') {
        assert.equal(card.details, s.error, `${name}: the technical text is kept`);
        assert.equal(card.detailsOpen, false, `${name}: folded`);
        assert.ok(card.hint, `${name}: what to do`);
      }
      if (s.status === 'reconnecting') {
        assert.match(card.progress, s.reconnect.attempt ? /2\/5|3\/5/ : /./, name);
        if (s.reconnect.step === 'waiting') assert.match(card.progress, language === 'en' ? /next in 40 s/ : /40 秒后开始/, name);
      }
    }
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('the reconnect count-down moves with the clock', { skip }, async () => {
  const { page, errors, context } = await openStatusPage('en', undefined, { held: true });
  await page.evaluate((at) => window.__setState({ status: 'reconnecting', reconnect: {
    attempt: 2, limit: 5, step: 'waiting', nextAttemptAt: new Date(at).toISOString(), reasonCode: 'server_silent' } }), HELD_AT + 3000);
  assert.equal(await page.textContent('#status-progress'), 'Attempt 2/5 · next in 3 s');
  await page.clock.runFor(2000);
  assert.equal(await page.textContent('#status-progress'), 'Attempt 2/5 · next in 1 s', 'drawn again by the second\'s poll');
  assert.equal(await page.textContent('#status-title'), 'Reconnecting');
  assert.equal(await page.textContent('#connection-duration'), '—', 'no connection timer runs');
  assert.deepEqual(errors, []);
  await context.close();
});

test('an error stays with its attempt: another profile, an import or a new Connect put it aside', { skip }, async () => {
  const { page, errors, context } = await openStatusPage('en');
  const failed = { status: 'error', message: 'Connection failed', error: 'PPP authentication failed: CHAP authentication failed', errorCode: 'auth_failed' };
  await page.evaluate((s) => window.__setState(s), failed);
  assert.equal(await page.textContent('#status-message'), 'The server refused the sign-in');

  // Another profile: its card is idle, in every language.
  await page.click('.profile-entry:nth-child(2)');
  await page.waitForFunction(() => document.querySelector('#profile-name').value === 'Home');
  assert.equal(await page.textContent('#status-title'), 'Disconnected');
  await page.click('[data-lang="zh-CN"]');
  assert.equal(await page.textContent('#status-title'), '未连接');
  assert.equal(await page.isVisible('#status-details'), false);
  // The next poll answers the same error again; it stays aside.
  const reads = await page.evaluate(() => window.__calls.filter((c) => c === 'GetState').length);
  await page.waitForFunction((n) => window.__calls.filter((c) => c === 'GetState').length > n + 1, reads);
  assert.equal(await page.textContent('#status-title'), '未连接', 'the poll does not bring it back');
  await page.click('[data-lang="en"]');

  // A later error is shown again, and an import puts it aside too.
  await page.evaluate(() => window.__setState({ status: 'connecting' }));
  await page.evaluate((s) => window.__setState(s), failed);
  assert.equal(await page.textContent('#status-title'), 'Connection error');
  await page.click('#import-profile');
  await page.waitForFunction(() => document.querySelector('#profile-name').value === 'Imported');
  assert.equal(await page.textContent('#status-title'), 'Disconnected');

  // After a failed connect the password is gone; pressing Connect asks for it
  // and the old error no longer answers for it.
  await page.evaluate(() => window.__setState({ status: 'connecting' }));
  await page.evaluate((s) => window.__setState(s), failed);
  assert.equal(await page.inputValue('#password'), '');
  await page.click('#connection-action');
  assert.equal(await page.textContent('#toast'), 'Enter a password');
  assert.match(await page.getAttribute('#password', 'class') ?? '', /is-invalid/);
  assert.equal(await page.textContent('#status-title'), 'Disconnected');
  assert.equal(await page.textContent('#status-message'), 'Enter the password to connect');
  await page.fill('#password', 'pw');
  assert.equal(await page.textContent('#status-message'), 'Ready: press Connect VPN to create an encrypted tunnel');
  assert.deepEqual(errors, []);
  await context.close();
});

test('small things: labels apart from values, one time per log line, the interface hint follows the state', { skip }, async () => {
  const { page, errors, context } = await openStatusPage('en');
  // Each statistic's label sits above its value, on one line.
  const boxes = await page.$$eval('.stats > div', (divs) => divs.map((d) => {
    const label = d.querySelector('.stat-label').getBoundingClientRect();
    const value = d.querySelector('strong').getBoundingClientRect();
    return { labelBottom: label.bottom, labelHeight: label.height, valueTop: value.top, lineHeight: parseFloat(getComputedStyle(d.querySelector('.stat-label')).lineHeight) || 16 };
  }));
  for (const b of boxes) {
    assert.ok(b.valueTop >= b.labelBottom - 0.5, `value below its label: ${JSON.stringify(b)}`);
    assert.ok(b.labelHeight < b.lineHeight * 1.5, `label on one line: ${JSON.stringify(b)}`);
  }
  assert.equal(await page.textContent('#status-message'), 'Enter the password to connect', 'details filled, only the password missing');

  // A session line keeps its category and message, not a second time.
  await page.click('#activity-toggle');
  await page.evaluate(() => window.__emit('vpn:log', { sequence: 7, timestamp: '2026-12-14T17:22:26Z', level: 'warn',
    message: '[2026-12-14 17:22:26] [WARN ] [CONN ] Heartbeat response timeout, triggering reconnect' }));
  await page.waitForSelector('#log-list li.log-level-warn');
  const line = await page.textContent('#log-list li.log-level-warn');
  assert.match(line, /^WARN \d{2}:\d{2}:\d{2} \[CONN\] Heartbeat response timeout, triggering reconnect$/);
  await page.keyboard.press('Escape');

  // The interface picker says it is locked only while a tunnel holds it.
  await page.waitForFunction(() => document.querySelector('#physical-interface-hint').textContent.includes('Detected'));
  await page.evaluate(() => window.__setState({ status: 'connected', assignedIP: '192.168.30.10' }));
  assert.match(await page.textContent('#physical-interface-hint'), /Disconnect the tunnel to change the interface\.$/);
  await page.evaluate(() => window.__setState({ status: 'disconnected' }));
  assert.doesNotMatch(await page.textContent('#physical-interface-hint'), /Disconnect the tunnel/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a refusal of Connect reads in the view\'s language', { skip }, async () => {
  const { page, errors, context } = await openStatusPage('zh-CN');
  await page.evaluate(() => { window.__connectError = 'VPN cleanup must be retried before connecting'; });
  await page.fill('#password', 'pw');
  await page.click('#connection-action');
  await page.waitForFunction(() => document.querySelector('#toast').textContent.startsWith('操作失败'));
  assert.equal(await page.textContent('#toast'), '操作失败: 上次的网络清理尚未完成，请先按“断开连接”重试');
  assert.deepEqual(errors, []);
  await context.close();
});

// The card and its controls are drawn again on every state the controller
// sends and every second; a text drawn again unchanged must stay the same
// node, since an engine drops the click whose pressed node went away before
// the release (a button's label, the details' summary).
test('a state drawn again leaves the card\'s unchanged texts in place', { skip }, async () => {
  const { page, errors, context } = await openStatusPage('en');
  await page.evaluate(() => window.__setState({ status: 'connected', assignedIP: '192.168.30.10' }));
  const ids = ['connection-action-label', 'status-title', 'status-message', 'assigned-ip', 'bytes-in', 'footer-status',
    'preview-repair'];
  await page.evaluate((list) => {
    window.__nodes = list.map((id) => document.getElementById(id).firstChild);
  }, ids);
  await page.evaluate(() => window.__setState({ status: 'connected', assignedIP: '192.168.30.10' }));
  await page.evaluate(() => window.__setState({ status: 'connected', assignedIP: '192.168.30.10' }));
  const kept = await page.evaluate((list) => list.map((id, i) => document.getElementById(id).firstChild === window.__nodes[i]), ids);
  assert.deepEqual(Object.fromEntries(ids.map((id, i) => [id, kept[i]])), Object.fromEntries(ids.map((id) => [id, true])));
  // A text that changes is written.
  await page.evaluate(() => window.__setState({ status: 'disconnected' }));
  assert.equal(await page.textContent('#connection-action-label'), 'Connect VPN');
  assert.deepEqual(errors, []);
  await context.close();
});

// The window opens at 1040 by 720.
const windowSize = { width: 1040, height: 720 };

test('at the window\'s size the activity panel\'s close button shares the line of its tabs', { skip }, async () => {
  for (const language of ['en', 'zh-CN']) {
    const { page, errors, context } = await openStatusPage(language, windowSize);
    await page.click('#activity-toggle');
    await page.waitForSelector('#close-activity', { state: 'visible' });
    const [close, logsTab, diagnosticsTab, panel] = await Promise.all(
      ['#close-activity', '#logs-tab', '#diagnostics-tab', '#activity-panel'].map((id) => page.locator(id).boundingBox()));
    assert.ok(close.y < logsTab.y + logsTab.height && close.y + close.height > logsTab.y,
      `${language}: close ${JSON.stringify(close)} on the tabs' line ${JSON.stringify(logsTab)}`);
    assert.ok(close.x >= diagnosticsTab.x + diagnosticsTab.width, `${language}: right of the tabs`);
    assert.ok(close.x + close.width <= panel.x + panel.width, `${language}: inside the panel`);
    await page.click('#close-activity');
    await page.waitForSelector('#activity-panel', { state: 'hidden' });
    assert.deepEqual(errors, []);
    await context.close();
  }
});

// Whatever the card says above the figures (a failure's hint and details,
// the last session's caption, a reconnect's progress), the main action
// stays where it was on the idle card: a click aimed at Connect there
// presses it and opens nothing else.
test('the Connect button keeps its place on every card, so a click at its place on an error card connects', { skip }, async () => {
  const cards = [
    { status: 'error', message: 'Connection failed', error: 'PPP authentication failed: CHAP authentication failed', errorCode: 'auth_failed' },
    { status: 'error', message: 'Connection failed', error: 'x'.repeat(400), errorCode: 'server_ended', bytesIn: 15700, bytesOut: 9100 },
    { status: 'error', message: 'Disconnect failed', error: 'restore network: route delete failed', errorCode: 'cleanup_failed', cleanupRequired: true },
    { status: 'reconnecting', reconnect: { attempt: 3, limit: 5, step: 'waiting', nextAttemptAt: new Date(Date.now() + 40_000).toISOString(),
      reasonCode: 'server_silent', lastError: 'health check failed after reconnect', lastErrorCode: 'health_check' } },
    { status: 'connected', assignedIP: '192.168.30.10', connectedAt: new Date().toISOString() },
  ];
  for (const language of ['en', 'zh-CN']) {
    const { page, errors, context } = await openStatusPage(language, windowSize);
    const idle = await page.locator('#connection-action').boundingBox();
    for (const card of cards) {
      await page.evaluate((st) => window.__setState(st), card);
      const box = await page.locator('#connection-action').boundingBox();
      const what = `${language} ${card.status} ${card.errorCode || ''}`;
      assert.ok(Math.abs(box.y - idle.y) < 1, `${what}: top ${box.y}, idle ${idle.y}`);
      assert.ok(Math.abs(box.x + box.width - (idle.x + idle.width)) < 1, `${what}: right edge`);
    }
    await page.evaluate((st) => window.__setState(st), cards[1]);
    // Typed without scrolling the column, as the card was looked at.
    await page.evaluate(() => {
      const password = document.getElementById('password');
      password.value = 'pw';
      password.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await page.evaluate(() => document.getElementById('main-column').scrollTop), 0);
    await page.mouse.click(idle.x + idle.width / 2, idle.y + idle.height / 2);
    await page.waitForFunction(() => window.__calls.includes('Connect'));
    assert.equal(await page.evaluate(() => document.getElementById('status-details').open), false, `${language}: the details stay folded`);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

// Return in the password field, far down the form, connects: the card that
// says what came of it is brought into view by the state the Connect
// started. A state the controller sends on its own (the end of an attempt,
// a reconnect) leaves the column where the user scrolled it.
test('Return in the password field brings the status card into view; a state sent on its own scrolls nothing', { skip }, async () => {
  const { page, errors, context } = await openStatusPage('en', windowSize);
  // Where the password field sits in the column: what the user looks at.
  const passwordAt = () => page.evaluate(() => document.getElementById('password').getBoundingClientRect().top);
  const cardInView = () => page.evaluate(() => {
    const card = document.getElementById('status-card').getBoundingClientRect();
    const shown = document.getElementById('main-column').getBoundingClientRect();
    return card.top >= shown.top - 1 && card.bottom <= shown.bottom + 1;
  });
  // The form made long, and scrolled down to the password.
  await page.click('#connection-advanced > summary');
  await page.$eval('#password', (el) => el.scrollIntoView({ block: 'start' }));
  const looking = await passwordAt();
  assert.equal(await cardInView(), false, 'the card is out of view above the password');

  await page.evaluate(() => window.__setState({ status: 'error', message: 'Connection failed', error: 'EOF', errorCode: 'server_ended' }));
  assert.equal(await page.textContent('#status-title'), 'Connection error');
  assert.ok(Math.abs(await passwordAt() - looking) < 1, 'the controller\'s own state moves nothing');
  assert.equal(await cardInView(), false);

  await page.fill('#password', 'pw');
  await page.press('#password', 'Enter');
  await page.waitForFunction(() => document.getElementById('status-card').dataset.status === 'connecting');
  assert.ok(await page.evaluate(() => window.__calls.includes('Connect')));
  assert.equal(await cardInView(), true, 'the card says what came of the Return');
  assert.equal(await page.textContent('#status-title'), 'Connecting');
  assert.deepEqual(errors, []);
  await context.close();
});

// Return in the password field locks the form, and the field with it: the
// keyboard goes to the status card, which says what came of it, and Tab
// from there reaches Disconnect. A refused attempt unlocks the form, and
// the keyboard is back in the password field.
test('Return in the password field leaves the keyboard on the status card; a refused attempt gives the field back', { skip }, async () => {
  const { page, errors, context } = await openStatusPage('en');
  const focused = () => page.evaluate(() => document.activeElement?.id);
  await page.fill('#password', 'pw');
  await page.evaluate(() => { window.__holdAnswers = true; });
  await page.press('#password', 'Enter');
  await page.waitForFunction(() => window.__calls.includes('SaveProfile'));
  assert.equal(await page.isDisabled('#password'), true);
  assert.equal(await focused(), 'status-card', 'while the Connect is under way');
  await page.evaluate(() => window.__releaseAnswers());
  await page.waitForFunction(() => document.getElementById('status-card').dataset.status === 'connecting'
    && !document.getElementById('connection-action').disabled);
  assert.equal(await focused(), 'status-card', 'the form stays locked while connecting');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'connection-action');
  assert.equal(await page.textContent('#connection-action-label'), 'Disconnect');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__calls.includes('Disconnect'));
  await page.evaluate(() => window.__setState({ status: 'disconnected' }));

  await page.evaluate(() => { window.__connectError = 'the server refused the sign-in'; });
  await page.fill('#password', 'wrong');
  await page.press('#password', 'Enter');
  await page.waitForFunction(() => /the server refused the sign-in/.test(document.getElementById('toast').textContent));
  assert.equal(await page.isDisabled('#password'), false);
  assert.equal(await focused(), 'password', 'the keyboard is back where it was');
  assert.deepEqual(errors, []);
  await context.close();
});

// The controller sends its lines, and the session's from the catalogue, in
// both languages: the drawer shows them in the window's, and the lines it
// shows already follow a change of language; a raw line stays as it came.
test('the activity log reads in the window\'s language, also the lines already shown', { skip }, async () => {
  const { page, errors, context } = await openStatusPage('zh-CN', windowSize);
  await page.click('#activity-toggle');
  const head = '[2026-12-14 17:22:26] [ERROR] ';
  const entries = [
    { sequence: 1, timestamp: '2026-12-14T17:22:25Z', level: 'info', message: 'Connecting to vpn.example.com:443',
      texts: { en: 'Connecting to vpn.example.com:443', 'zh-CN': '正在连接 vpn.example.com:443' } },
    { sequence: 2, timestamp: '2026-12-14T17:22:26Z', level: 'error', message: `${head}PPP协商失败: PPP authentication failed: CHAP authentication failed`,
      texts: { en: `${head}PPP negotiation failed: PPP authentication failed: CHAP authentication failed`,
        'zh-CN': `${head}PPP协商失败: PPP authentication failed: CHAP authentication failed` } },
    { sequence: 3, timestamp: '2026-12-14T17:22:26Z', level: 'error', message: 'Connection failed: PPP authentication failed: CHAP authentication failed',
      texts: { en: 'Connection failed: PPP authentication failed: CHAP authentication failed',
        'zh-CN': '连接失败: PPP authentication failed: CHAP authentication failed' } },
    { sequence: 4, timestamp: '2026-12-14T17:22:26Z', level: 'info', message: 'GUI setup timing: stage=connect_total elapsed_ms=812 status=error' },
  ];
  for (const e of entries) await page.evaluate((entry) => window.__emit('vpn:log', entry), e);
  const shown = () => page.$$eval('#log-list li',
    (items) => items.map((li) => li.textContent.replace(/^\S+ \S+ /, '')).reverse());
  // The drawer redraws after a change of language on its own time: wait
  // (bounded) for the lines to read as expected, then compare what is shown.
  const lines = async (expected) => {
    await page.waitForFunction((want) => {
      const items = [...document.querySelectorAll('#log-list li')].reverse();
      return items.length === want.length &&
        items.every((li, i) => li.textContent.replace(/^\S+ \S+ /, '') === want[i]);
    }, expected, { timeout: 10000 }).catch(() => {});
    return shown();
  };
  const chinese = [
    '正在连接 vpn.example.com:443',
    'PPP协商失败: PPP authentication failed: CHAP authentication failed',
    '连接失败: PPP authentication failed: CHAP authentication failed',
    'GUI setup timing: stage=connect_total elapsed_ms=812 status=error',
  ];
  assert.deepEqual(await lines(chinese), chinese);
  await page.keyboard.press('Escape');
  await page.click('[data-lang="en"]');
  await page.click('#activity-toggle');
  const english = [
    'Connecting to vpn.example.com:443',
    'PPP negotiation failed: PPP authentication failed: CHAP authentication failed',
    'Connection failed: PPP authentication failed: CHAP authentication failed',
    'GUI setup timing: stage=connect_total elapsed_ms=812 status=error',
  ];
  assert.deepEqual(await lines(english), english);
  assert.deepEqual(errors, []);
  await context.close();
});

// The page's confirmations are its own modal, titled and worded in the
// window's language: never the engine's confirm box, which a desktop web
// view titles with the page's address. Cancel has the focus, so Return
// alone deletes nothing; Escape cancels; the confirming button confirms.
test('Delete asks in the program\'s own dialog, titled in either language; only its Delete button deletes', { skip }, async () => {
  const { page, errors, context } = await openPage();
  const engineDialogs = [];
  page.on('dialog', (d) => { engineDialogs.push(d.message()); d.dismiss(); });
  const dialog = () => page.evaluate(() => {
    const d = document.getElementById('confirm-dialog');
    const text = (id) => document.getElementById(id).textContent;
    return {
      open: d.open, modal: d.matches(':modal'), focused: document.activeElement?.id,
      title: text('confirm-dialog-title'), message: text('confirm-dialog-message'),
      buttons: [text('confirm-dialog-cancel'), text('confirm-dialog-confirm')],
      named: document.getElementById(d.getAttribute('aria-labelledby')).textContent,
    };
  });
  const storedUser = () => page.evaluate(() => JSON.parse(localStorage.getItem('harborline.mock-profiles')).profiles[0].username);
  for (const [language, title, message, buttons] of [
    ['en', 'Delete profile', 'Delete this connection profile and its saved password?', ['Cancel', 'Delete']],
    ['zh-CN', '删除配置', '删除此连接配置及保存的密码？', ['取消', '删除']],
  ]) {
    await page.click(`[data-lang="${language}"]`);
    await page.click('#delete-profile');
    await page.waitForSelector('#confirm-dialog[open]');
    assert.deepEqual(await dialog(), { open: true, modal: true, focused: 'confirm-dialog-cancel', title, message, buttons, named: title }, language);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#confirm-dialog:not([open])', { state: 'attached' });
    await page.waitForFunction(() => !document.getElementById('delete-profile').disabled);
    assert.equal(await storedUser(), 'demo.user', `${language}: Escape deletes nothing`);
  }
  await page.click('#delete-profile');
  await page.waitForSelector('#confirm-dialog[open]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#confirm-dialog:not([open])', { state: 'attached' });
  await page.waitForFunction(() => !document.getElementById('delete-profile').disabled);
  assert.equal(await storedUser(), 'demo.user', 'Return on Cancel deletes nothing');
  assert.equal(await page.inputValue('#username'), 'demo.user');

  await page.click('#delete-profile');
  await page.waitForSelector('#confirm-dialog[open]');
  await page.keyboard.press('Tab');
  assert.equal((await dialog()).focused, 'confirm-dialog-confirm');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('harborline.mock-profiles')).profiles[0].username === '');
  await page.waitForFunction(() => document.getElementById('username').value === '');
  assert.deepEqual(engineDialogs, [], 'the engine showed no box of its own');
  assert.deepEqual(errors, []);
  await context.close();
});

// The repair's confirmation opens over the activity panel: its Escape
// closes it alone, the panel stays, and Tab stays in the dialog.
test('the repair asks over the activity panel, which keeps its place when the question is dismissed', { skip }, async () => {
  const { page, errors, context } = await openPage();
  page.on('dialog', (d) => d.dismiss());
  await page.click('[data-lang="en"]');
  await page.click('#activity-toggle');
  await page.click('#diagnostics-tab');
  await page.click('#run-repair');
  await page.waitForSelector('#confirm-dialog[open]');
  assert.equal(await page.textContent('#confirm-dialog-title'), 'Network check and repair');
  assert.equal(await page.textContent('#confirm-dialog-message'), 'This will modify local routes and DNS settings. Continue?');
  assert.equal(await page.textContent('#confirm-dialog-confirm'), 'Repair now');
  const focused = () => page.evaluate(() => document.activeElement?.id);
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'confirm-dialog-confirm', 'Tab moves within the dialog, not the panel');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#confirm-dialog:not([open])', { state: 'attached' });
  assert.equal(await page.isVisible('#activity-panel'), true, 'the panel stays open');
  assert.equal(await page.isHidden('#repair-result'), true, 'nothing ran');
  await page.click('#run-repair');
  await page.waitForSelector('#confirm-dialog[open]');
  await page.click('#confirm-dialog-confirm');
  await page.waitForSelector('#repair-result:not([hidden])');
  assert.match(await page.textContent('#repair-result'), /^Check completed/);
  assert.deepEqual(errors, []);
  await context.close();
});

// A saved plain NAT gateway turned into a service-restricted one asks once
// per save, in the program's own dialog; declining saves nothing.
test('turning a NAT gateway into a service-restricted one asks in the program\'s own dialog', { skip }, async () => {
  const context = await browser.newContext({ locale: 'en-US' });
  context.setDefaultTimeout(LIMIT);
  await context.addInitScript(statusShell);
  await context.addInitScript(() => {
    const api = window.go.main.GUIApp;
    const nat = { id: 'p1', name: 'Office', server: 'vpn.example.com', username: 'u', language: 'en', setDefaultRoute: false,
      baseConfig: { gateway: { enabled: true, mode: 'nat', id: 'gw1', lan_interface: 'en0',
        published_cidrs: ['192.168.10.0/24'], allowed_sources: ['10.66.0.0/24'] } } };
    api.LoadProfile = () => Promise.resolve(nat);
    api.ListProfiles = () => Promise.resolve([nat]);
    window.__saved = [];
    api.SaveProfile = (p) => { window.__saved.push(p); return Promise.resolve(p); };
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => { errors.push(`engine dialog: ${d.message()}`); d.dismiss(); });
  await page.goto(base);
  await page.waitForSelector('#app:not(.is-loading)');
  await page.waitForFunction(() => document.querySelector('#version-badge').textContent === '1.2.27');
  await page.click('[data-lang="en"]');
  await page.click('#connection-advanced > summary');
  await page.click('#section-gateway-settings');
  await page.check('#gateway-restrict-services');
  for (const [press, saves] of [['#confirm-dialog-cancel', 0], ['#confirm-dialog-confirm', 1]]) {
    await page.click('#save-advanced-profile');
    await page.waitForSelector('#confirm-dialog[open]');
    assert.equal(await page.textContent('#confirm-dialog-title'), 'Switch to service-based access');
    assert.match(await page.textContent('#confirm-dialog-message'), /^Permanently switch this profile to service-based access\?/);
    await page.click(press);
    await page.waitForSelector('#confirm-dialog:not([open])', { state: 'attached' });
    if (saves) await page.waitForFunction(() => window.__saved.length === 1);
    assert.equal(await page.evaluate(() => window.__saved.length), saves, press);
  }
  assert.equal(await page.evaluate(() => window.__saved[0].baseConfig.gateway.mode), 'nat_services');
  assert.deepEqual(errors, []);
  await context.close();
});

// A log export that left the oldest part of the log out says how much, in
// the window's language, as well as where it wrote.
test('a log export that left the oldest part out says how much', { skip }, async () => {
  const { page, errors, context } = await openStatusPage('en');
  await page.evaluate(() => {
    window.go.main.GUIApp.ExportLogs = () => Promise.resolve({ path: '/root/harborline.log', omittedBytes: 12.5 * 1024 * 1024 });
  });
  await page.click('#activity-toggle');
  await page.click('#export-logs');
  await page.waitForFunction(() => document.getElementById('toast').textContent.includes('harborline.log'));
  assert.equal(await page.textContent('#toast'), 'Logs exported to /root/harborline.log. The oldest 12.5 MB of the log were left out.');
  await page.keyboard.press('Escape');
  await page.click('[data-lang="zh-CN"]');
  assert.equal(await page.textContent('#toast'), '日志已导出到 /root/harborline.log。最早的 12.5 MB 日志未包含在内。');
  assert.deepEqual(errors, []);
  await context.close();
});

// A line without blanks (the raw bytes of a malformed HTTP answer) wraps
// inside the activity panel instead of running past its right edge.
test('a long unbroken log line wraps inside the activity panel', { skip }, async () => {
  const { page, errors, context } = await openStatusPage('en', windowSize);
  await page.click('#activity-toggle');
  const bytes = 'HTTP/1.1%00%FF' + 'A'.repeat(3000);
  await page.evaluate((message) => window.__emit('vpn:log', { sequence: 9, timestamp: '2026-12-14T17:22:26Z', level: 'error',
    message: `Server answer invalid: ${message}` }), bytes);
  await page.waitForSelector('#log-list li.log-level-error');
  const fit = await page.evaluate(() => {
    const panel = document.getElementById('activity-panel').getBoundingClientRect();
    const list = document.getElementById('log-list');
    const line = list.querySelector('li.log-level-error');
    const box = line.getBoundingClientRect();
    return { lineRight: box.right, panelRight: panel.right, lineOverflow: line.scrollWidth - line.clientWidth,
      listOverflow: list.scrollWidth - list.clientWidth, height: box.height, fontSize: parseFloat(getComputedStyle(line).fontSize) };
  });
  assert.ok(fit.lineRight <= fit.panelRight, `the line ends inside the panel: ${JSON.stringify(fit)}`);
  assert.equal(fit.lineOverflow, 0, 'nothing of the line runs past its box');
  assert.equal(fit.listOverflow, 0, 'the list does not scroll sideways');
  assert.ok(fit.height > 4 * fit.fontSize, `it wraps over several lines: ${JSON.stringify(fit)}`);
  assert.ok((await page.textContent('#log-list li.log-level-error')).endsWith('A'.repeat(3000)), 'all of it is there');
  assert.deepEqual(errors, []);
  await context.close();
});
