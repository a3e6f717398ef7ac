// Bundles the page into dist/ (or --outdir DIR): index.html, app.js,
// style.css and the brand icon, the files the desktop shell embeds.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const i = process.argv.indexOf('--outdir');
const outdir = i >= 0 ? process.argv[i + 1] : join(root, 'dist');
mkdirSync(outdir, { recursive: true });
await build({
  entryPoints: [join(root, 'src/main.js')],
  bundle: true,
  format: 'esm',
  target: 'es2020',
  minify: true,
  outfile: join(outdir, 'app.js'),
  logLevel: 'warning',
});
for (const f of ['index.html', 'style.css', 'tessaro.png']) copyFileSync(join(root, 'public', f), join(outdir, f));
