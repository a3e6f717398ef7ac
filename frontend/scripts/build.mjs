// Bundles the page into dist/ (or --outdir DIR): index.html, the brand icon,
// the icon licence notice, and assets/app.js with assets/style.css: the
// files the desktop shell embeds.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const i = process.argv.indexOf('--outdir');
const outdir = i >= 0 ? process.argv[i + 1] : join(root, 'dist');
mkdirSync(join(outdir, 'assets'), { recursive: true });
await build({
  entryPoints: [join(root, 'src/main.js')],
  bundle: true,
  format: 'esm',
  target: 'es2020',
  minify: true,
  outfile: join(outdir, 'assets', 'app.js'),
  logLevel: 'warning',
});
for (const f of ['index.html', 'tessaro.png', 'ICONS-LICENSE.txt']) copyFileSync(join(root, 'public', f), join(outdir, f));
copyFileSync(join(root, 'public', 'style.css'), join(outdir, 'assets', 'style.css'));
