import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LANGUAGE_STORAGE_KEY, detectSystemLanguage, effectiveLanguage, resolveLanguage, settleLanguagePreference,
  storedLanguagePreference, translatorFor, uiStrings,
} from '../src/i18n.js';
import { advancedLabels } from '../src/advanced.js';

const memoryStorage = (init = {}) => {
  const m = new Map(Object.entries(init));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m };
};

test('both text tables hold the same 161 keys and no empty text', () => {
  const zh = Object.keys(uiStrings['zh-CN']);
  assert.equal(zh.length, 161);
  assert.deepEqual(zh.slice().sort(), Object.keys(uiStrings.en).sort());
  for (const lang of ['zh-CN', 'en']) {
    for (const [k, v] of Object.entries(uiStrings[lang])) assert.ok(v.length > 0, `${lang}.${k}`);
  }
  assert.equal(Object.keys(advancedLabels).length, 70);
});

test('quoted texts are byte for byte', () => {
  assert.equal(uiStrings['zh-CN'].connected, '已安全连接');
  assert.equal(uiStrings.en.invalidRouteMetric, 'Route metric must be an integer between 0 and 65535');
  assert.equal(uiStrings['zh-CN'].invalidPort, '端口必须在 1–65535 之间');
  assert.equal(advancedLabels.gatewayBackendWindows.en, 'The Windows gateway uses WinNAT. ');
});

test('a key missing from the Chinese table shows the English text, an unknown key nothing', () => {
  const t = translatorFor('zh-CN', { 'zh-CN': { a: '甲' }, en: { a: 'A', b: 'B' } });
  assert.equal(t('a'), '甲');
  assert.equal(t('b'), 'B');
  assert.equal(t('c'), '');
});

const tags = [
  ['en', 'en'], ['EN_us', 'en'], ['en-GB', 'en'], ['en_US.UTF-8', 'en'], ['zh', 'zh-CN'], ['zh-CN', 'zh-CN'],
  ['zh_SG', 'zh-CN'], ['zh-Hans-CN', 'zh-CN'], ['zh-Hans', 'zh-CN'], ['zh-TW', undefined], ['zh-hk', undefined],
  ['zh-Hant', undefined], ['fr', undefined], ['', undefined], ['english', undefined],
];
for (const [tag, want] of tags) {
  test(`language tag "${tag}" resolves to ${want}`, () => assert.equal(resolveLanguage(tag), want));
}

test('the system language is the first recognised browser language, else English', () => {
  assert.equal(detectSystemLanguage(['zh-TW', 'en-GB']), 'en');
  assert.equal(detectSystemLanguage(['zh-Hans-CN', 'en']), 'zh-CN');
  assert.equal(detectSystemLanguage(['fr', 'de']), 'en');
});

test('stored preferences: system stays, tags resolve, junk and storage errors give none', () => {
  assert.equal(storedLanguagePreference(memoryStorage({ [LANGUAGE_STORAGE_KEY]: 'system' })), 'system');
  assert.equal(storedLanguagePreference(memoryStorage({ [LANGUAGE_STORAGE_KEY]: 'EN_us' })), 'en');
  assert.equal(storedLanguagePreference(memoryStorage({ [LANGUAGE_STORAGE_KEY]: 'fr' })), undefined);
  assert.equal(storedLanguagePreference(memoryStorage()), undefined);
  assert.equal(storedLanguagePreference({ getItem() { throw new Error('denied'); } }), undefined);
  assert.equal(effectiveLanguage('system', ['zh-CN']), 'zh-CN');
  assert.equal(effectiveLanguage('en', ['zh-CN']), 'en');
});

test('the first loaded profile settles a missing preference', () => {
  assert.deepEqual(settleLanguagePreference(undefined, { server: 'vpn.example.com', language: 'en' }), { preference: 'en', store: true });
  assert.deepEqual(settleLanguagePreference(undefined, { server: '', language: 'en' }), { preference: 'system', store: true });
  assert.deepEqual(settleLanguagePreference('zh-CN', { server: 'x', language: 'en' }), { preference: 'zh-CN', store: false });
});
