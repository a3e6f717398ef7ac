import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { PROFILES_KEY, PROFILE_KEY, PreviewBackend, cloneProfile } from '../src/preview.js';

function memoryStorage(init = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m };
}

// Timers driven by hand: advance(ms) runs what falls due, in order.
function manualTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) { const id = next++; pending.set(id, { at: now + ms, fn }); return id; },
    clearTimeout(id) { pending.delete(id); },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0]);
        if (!due.length) break;
        const [id, t] = due[0];
        pending.delete(id);
        now = t.at;
        t.fn();
      }
      now = end;
    },
  };
}

test('a first start with empty storage holds the demo profile and writes both keys', () => {
  const storage = memoryStorage();
  const b = new PreviewBackend({ storage, timers: manualTimers() });
  assert.equal(b.profile.username, 'demo.user');
  assert.ok(b.profile.server);
  assert.equal(JSON.parse(storage.map.get(PROFILES_KEY)).version, 1);
  assert.equal(JSON.parse(storage.map.get(PROFILE_KEY)).username, 'demo.user');
});

test('a stored list with a repeated id keeps the first; malformed storage is ignored', () => {
  const storage = memoryStorage({ [PROFILES_KEY]: JSON.stringify({ currentProfileID: 'b', profiles: [{ id: 'a', name: 'first' }, { id: 'a', name: 'second' }, { id: 'b', name: 'B' }, 7] }) });
  const b = new PreviewBackend({ storage, timers: manualTimers() });
  assert.deepEqual(b.profiles.map((p) => p.name), ['first', 'B']);
  assert.equal(b.profile.id, 'b');
  const broken = new PreviewBackend({ storage: memoryStorage({ [PROFILES_KEY]: '{', [PROFILE_KEY]: JSON.stringify({ id: 'old', name: 'Old' }) }), timers: manualTimers() });
  assert.equal(broken.profile.id, 'old');
  const throwing = new PreviewBackend({ storage: { getItem() { throw new Error('x'); }, setItem() { throw new Error('x'); } }, timers: manualTimers() });
  assert.equal(throwing.profile.username, 'demo.user');
});

test('stored profiles never contain a password key at any depth', async () => {
  const storage = memoryStorage();
  const b = new PreviewBackend({ storage, timers: manualTimers() });
  await b.saveProfile({ id: 'x', name: 'X', Password: 'p1', baseConfig: { PASSWORD: 'p2', inner: [{ password: 'p3', keep: 1 }] } });
  const text = storage.map.get(PROFILES_KEY) + storage.map.get(PROFILE_KEY);
  assert.equal(/"password"\s*:/i.test(text), false);
  assert.equal(/p[123]/.test(text), false);
  assert.deepEqual(cloneProfile({ baseConfig: { inner: [{ password: 'p', keep: 1 }] } }).baseConfig, { inner: [{ keep: 1 }] });
});

test('deleting the last profile leaves a fresh default in the current language; unknown ids are refused', async () => {
  const b = new PreviewBackend({ storage: memoryStorage(), timers: manualTimers() });
  b.profile.language = 'en';
  await assert.rejects(b.deleteProfile('missing'), { message: 'Connection profile was not found.' });
  await b.deleteProfile(b.profile.id);
  assert.equal(b.profiles.length, 1);
  assert.deepEqual([b.profile.id, b.profile.server, b.profile.language], ['default', '', 'en']);
});

test('the simulated connection walks the statuses and a disconnect before connected never reaches it', async () => {
  const timers = manualTimers();
  const b = new PreviewBackend({ storage: memoryStorage(), timers, now: () => new Date('2026-01-01T00:00:00Z'), random: () => 0 });
  const seen = [];
  b.onState((s) => seen.push(s.status));
  await b.connect({ profile: { ...b.profile, language: 'en' }, password: '', rememberPassword: true });
  timers.advance(2200);
  assert.deepEqual(seen, ['connecting', 'authenticating', 'configuring_network', 'connected']);
  assert.deepEqual([b.state.assignedIP, b.state.bytesIn, b.state.message], ['10.25.0.18', 2684231, 'Simulated tunnel active']);
  timers.advance(1500);
  assert.equal(b.state.bytesIn, 2684231 + 16000);

  seen.length = 0;
  await b.connect({ profile: b.profile, password: 'pw', rememberPassword: true });
  timers.advance(1000);
  await b.disconnect();
  timers.advance(5000);
  assert.deepEqual(seen, ['connecting', 'authenticating', 'disconnecting', 'disconnected']);
});

test('connect checks the request and records the credential only when remembered', async () => {
  const b = new PreviewBackend({ storage: memoryStorage(), timers: manualTimers() });
  await assert.rejects(b.connect({ profile: { server: '', username: 'u', language: 'en' } }), { message: 'Server and username are required.' });
  await assert.rejects(b.connect({ profile: { server: 's', username: 'u' }, password: '' }), { message: '请输入密码。' });
  await b.connect({ profile: { ...b.profile }, password: '', rememberPassword: false });
  assert.equal(b.profile.credentialAvailable, false);
});

test('operations needing the desktop application are refused in the profile language', async () => {
  const b = new PreviewBackend({ storage: memoryStorage(), timers: manualTimers() });
  await assert.rejects(b.importProfile(), { message: '请在 Windows 客户端中导入配置。' });
  b.profile.language = 'en';
  await assert.rejects(b.exportLogs(), { message: 'Log export requires the Windows application.' });
  await assert.rejects(b.stopNetworkExit(), { message: 'unsupported_platform' });
  assert.equal((await b.getNetworkExitSnapshot()).code, 'unsupported_platform');
});

test('the ready line reaches a log listener only while it is still subscribed', () => {
  const timers = manualTimers();
  const b = new PreviewBackend({ storage: memoryStorage(), timers });
  const kept = [];
  const dropped = [];
  b.onLog((e) => kept.push(e));
  const off = b.onLog((e) => dropped.push(e));
  off();
  timers.advance(0);
  assert.equal(kept.length, 1);
  assert.equal(kept[0].sequence, 1);
  assert.equal(dropped.length, 0);
});

test('the simulated check answers in the profile language and carries both languages for the window', async () => {
  const timers = manualTimers();
  const b = new PreviewBackend({ storage: memoryStorage(), timers });
  b.profile.language = 'en';
  const pending = b.repairNetwork(true);
  timers.advance(550);
  const r = await pending;
  assert.equal(r.message, 'This is a demonstration result; this computer’s network was not checked or changed.');
  assert.deepEqual(r.texts.en, { message: r.message, actions: r.actions });
  assert.equal(r.texts['zh-CN'].message, '此为诊断结果演示，未检查或更改本机网络。');
  assert.deepEqual(r.texts['zh-CN'].actions, ['模拟检查 Wintun 网卡状态', '模拟检查客户端路由', '模拟检查 DNS 配置']);
});

// Every text the preview shows is written as a pair, Chinese first: a pair
// whose Chinese form is missing or a copy of the English one is caught here,
// as is a call that passes something other than the two forms.
test('every text of the preview has its Chinese form beside its English one', () => {
  const source = readFileSync(new URL('../src/preview.js', import.meta.url), 'utf8');
  const han = /[\u4e00-\u9fff]/;
  const literal = String.raw`('(?:\\.|[^'\\])*'|` + '`(?:\\\\.|[^`\\\\])*`)';
  const pair = new RegExp(String.raw`^\s*${literal}\s*,\s*${literal}`);
  let pairs = 0;
  for (const call of source.matchAll(/\b(?:text|t|refuse)\(/g)) {
    const rest = source.slice(call.index + call[0].length);
    // The helpers' own definitions and their forwarding of a pair.
    if (/^\s*zh\s*,\s*en\s*[,)]/.test(rest)) continue;
    const m = pair.exec(rest);
    const where = `preview.js: ${source.slice(call.index, call.index + 60)}`;
    assert.ok(m, `${where}: not a pair of texts`);
    const [zh, en] = [m[1].slice(1, -1), m[2].slice(1, -1)];
    assert.match(zh, han, `${where}: no Chinese form`);
    assert.ok(en.trim() && !han.test(en), `${where}: the English form ${en}`);
    pairs += 1;
  }
  assert.ok(pairs >= 30, `only ${pairs} pairs found`);
});
