// The status card around a sleep and a wake, in Debian's chromium with a
// bound controller whose state the test sets: what the card promises while
// the computer sleeps, by the connected profile's auto-reconnect, and what
// it says when the wake check could not resolve the server's name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPage, skip } from './page_server.js';

let browser;
let base;
let stopPage;
before(async () => {
  if (!skip) ({ base, browser, stop: stopPage } = await startPage());
});
after(() => stopPage?.());

// The controller as the page meets it: its profile (auto-reconnect as the
// test says), its state answered by GetState and pushed as "vpn:state".
const boundController = (autoReconnect) => {
  const handlers = {};
  const profile = { id: 'office', name: 'Office', server: 'vpn.office.test', username: 'u', language: 'en', autoReconnect };
  window.__state = { status: 'connected', assignedIP: '192.168.30.60', message: 'Secure tunnel active' };
  window.__setState = (s) => { window.__state = s; (handlers['vpn:state'] || []).forEach((cb) => cb(s)); };
  window.runtime = { EventsOn: (name, cb) => { (handlers[name] ||= []).push(cb); return () => {}; } };
  const answer = (fn) => (...args) => Promise.resolve().then(() => fn(...args));
  window.go = { main: { GUIApp: {
    GetRuntimeInfo: answer(() => ({ platform: 'darwin', version: '1.2.27' })),
    LoadProfile: answer(() => profile),
    ListProfiles: answer(() => [profile]),
    GetProfile: answer(() => profile),
    SaveProfile: answer((p) => p),
    Connect: answer(() => null),
    Disconnect: answer(() => null),
    GetState: answer(() => window.__state),
    GetRecentLogs: answer(() => []),
    GetWindowActivityState: answer(() => ({ visible: true, revision: 1, nativeStatus: 'visible' })),
    ReportFrontendActivity: answer(() => null),
    ListPhysicalInterfaces: answer(() => []),
  } } };
};

async function openCard(language, autoReconnect = true) {
  const context = await browser.newContext({ locale: 'en-US' });
  context.setDefaultTimeout(5000);
  await context.addInitScript(boundController, autoReconnect);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(base);
  await page.waitForSelector('#app:not(.is-loading)');
  await page.waitForFunction(() => document.querySelector('#status-card').dataset.status === 'connected');
  await page.click(`[data-lang="${language}"]`);
  return { page, errors, context };
}

// What the user reads on the card; the details only as their folded text.
const readCard = (page) => page.evaluate(() => {
  const q = (id) => document.getElementById(id);
  const shown = (id) => (q(id).hidden ? '' : q(id).textContent);
  return {
    status: q('status-card').dataset.status, title: q('status-title').textContent, footer: q('footer-status').textContent,
    headline: q('status-message').textContent, progress: shown('status-progress'), hint: shown('status-hint'),
    details: q('status-details').hidden ? '' : q('status-details-text').textContent, detailsOpen: q('status-details').open,
  };
});

// The controller's sleep card: closing the tunnel, then closed, the title
// and the step saying what the wake will do for the profile that was
// connected. Without auto-reconnect the wake leaves the tunnel down: the
// title and the footer say so, never "Reconnecting".
const sleepCards = [
  [true, 'en', 'Reconnecting', 'Tunnel closed for sleep; it reconnects once the computer wakes'],
  [true, 'zh-CN', '正在重新连接', '隧道已为睡眠关闭，电脑唤醒后重新连接'],
  [false, 'en', 'Stays disconnected after the wake',
    'Tunnel closed for sleep; this profile does not reconnect by itself, so it stays disconnected after the wake'],
  [false, 'zh-CN', '唤醒后保持断开', '隧道已为睡眠关闭；此配置未开启自动重连，电脑唤醒后保持断开'],
];

for (const [autoReconnect, language, title, asleepWords] of sleepCards) {
  test(`asleep, a profile with auto-reconnect ${autoReconnect ? 'on' : 'off'} is told what the wake does (${language})`, { skip }, async () => {
    const { page, errors, context } = await openCard(language, autoReconnect);
    const sleeping = (step) => ({
      status: 'reconnecting', message: 'Waiting to check network after system wake...',
      reconnect: { step: autoReconnect ? step : `${step}_no_reconnect`, reasonCode: 'system_sleep' },
    });
    await page.evaluate((s) => window.__setState(s), sleeping('sleep'));
    let card = await readCard(page);
    assert.equal(card.status, 'reconnecting');
    assert.deepEqual([card.title, card.footer], [title, title]);
    assert.equal(card.headline, language === 'en' ? 'The computer is going to sleep' : '电脑即将进入睡眠');
    assert.equal(card.progress, language === 'en' ? 'Closing the tunnel for sleep…' : '正在为睡眠关闭隧道…');

    await page.evaluate((s) => window.__setState(s), sleeping('asleep'));
    card = await readCard(page);
    assert.deepEqual([card.title, card.footer], [title, title]);
    assert.equal(card.progress, asleepWords);
    if (!autoReconnect) {
      assert.doesNotMatch(`${card.title} ${card.footer} ${card.progress}`, /Reconnecting|reconnects once|重新连接/, 'no reconnect is promised');
      assert.equal(await page.textContent('#connection-action-label'), language === 'en' ? 'Disconnect' : '断开连接',
        'the wanted connection can still be dropped');
    }
    // The other language follows at once, words and all.
    await page.click(`[data-lang="${language === 'en' ? 'zh-CN' : 'en'}"]`);
    const [, , otherTitle, otherWords] = sleepCards.find(([a, l]) => a === autoReconnect && l !== language);
    card = await readCard(page);
    assert.deepEqual([card.title, card.footer, card.progress], [otherTitle, otherTitle, otherWords]);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

// The wake check's name lookup failed five times through a tunnel that came
// up each time: the card names the name and the name server it asked,
// says what to check, and keeps the technical text folded.
for (const language of ['en', 'zh-CN']) {
  test(`a wake check that failed on a name says which name and which name server (${language})`, { skip }, async () => {
    const { page, errors, context } = await openCard(language);
    const technical = "wake DNS: vpn.office.test was asked of the VPN's name server 192.168.30.53:53: lookup vpn.office.test: read udp: connection refused";
    await page.evaluate((s) => window.__setState(s), {
      status: 'error', message: 'System resume recovery needs retry', error: technical, errorCode: 'wake_dns',
      nameCheck: { name: 'vpn.office.test', nameServers: ['192.168.30.53:53'], via: 'vpn' },
    });
    const card = await readCard(page);
    assert.equal(card.status, 'error');
    if (language === 'en') {
      assert.equal(card.headline, "The server's name did not resolve after the wake");
      assert.match(card.hint, /^The tunnel came up, but vpn\.office\.test did not resolve when asked of the VPN's name server 192\.168\.30\.53:53\. Check that this name server knows the name/);
    } else {
      assert.equal(card.headline, '唤醒后未能解析服务器名称');
      assert.match(card.hint, /^隧道已建立，但向 VPN 的名称服务器 192\.168\.30\.53:53 查询 vpn\.office\.test 未能解析出地址。请确认/);
    }
    assert.doesNotMatch(`${card.headline} ${card.hint}`, /refused the connection|拒绝了连接/);
    assert.equal(card.details, technical);
    assert.equal(card.detailsOpen, false);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
