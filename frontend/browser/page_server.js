// What every browser test file starts before its tests: the built page
// served on loopback and one headless chromium. Not a test file itself
// (the runner picks *.test.js).
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const CHROMIUM = process.env.TESSARO_CHROMIUM || '/usr/bin/chromium';
const dist = process.env.TESSARO_PAGE_DIR || join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.txt': 'text/plain' };

// The reason to skip when chromium is missing, else false.
export const skip = existsSync(CHROMIUM) ? false : `chromium not found at ${CHROMIUM} (scripts/setup installs it)`;

// Serves the built page on a free loopback port and launches chromium:
// { base, browser, stop }, where stop() closes both.
export async function startPage() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}/`;
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'], headless: true });
  const stop = async () => {
    await browser.close();
    server.close();
  };
  return { base, browser, stop };
}
