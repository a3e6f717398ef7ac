// Bundles the page into dist/ (or --outdir DIR): index.html with its script
// and style sheet inside, the brand icon and the icon licence notice: the
// files the desktop shell embeds. The window hands the document to its web
// view in one piece (the shell adds the hashes of the inline script and
// style to the page's policy), so its first frame fetches nothing.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const i = process.argv.indexOf('--outdir');
const outdir = i >= 0 ? process.argv[i + 1] : join(root, 'dist');
mkdirSync(outdir, { recursive: true });
const bundled = await build({
  entryPoints: [join(root, 'src/main.js')],
  bundle: true,
  format: 'esm',
  target: 'es2020',
  minify: true,
  write: false,
  outfile: 'app.js',
  logLevel: 'warning',
});
// The brand icon goes inside too, as data: a picture the page fetched
// would hold its load, and the engine paints nothing before the load ends.
const icon = `data:image/png;base64,${readFileSync(join(root, 'public', 'tessaro.png')).toString('base64')}`;
const bundledScript = bundled.outputFiles[0].text.trimEnd();
if (!bundledScript.includes('src="tessaro.png"')) throw new Error('the page script names no tessaro.png');
const script = bundledScript.replaceAll('src="tessaro.png"', () => `src="${icon}"`);
const style = readFileSync(join(root, 'public', 'style.css'), 'utf8').trimEnd();

// Text that could end the element early, or change how the HTML parser
// reads a script's text, cannot go inline.
const unsafeInline = (text, patterns, what) => {
  for (const p of patterns) {
    if (p.test(text)) throw new Error(`${what} holds ${p} and cannot go inside the document`);
  }
};
unsafeInline(script, [/<\/script/i, /<!--/], 'the page script');
unsafeInline(style, [/<\/style/i], 'the style sheet');

const inlineInto = (html, tag, element) => {
  if (!html.includes(tag)) throw new Error(`index.html has no ${tag}`);
  return html.replace(tag, () => element);
};
let html = readFileSync(join(root, 'public', 'index.html'), 'utf8');
html = inlineInto(html, '<link rel="stylesheet" href="assets/style.css">', `<style>${style}</style>`);
html = inlineInto(html, '<script type="module" src="assets/app.js"></script>', `<script type="module">${script}</script>`);
writeFileSync(join(outdir, 'index.html'), html);
for (const f of ['tessaro.png', 'ICONS-LICENSE.txt']) copyFileSync(join(root, 'public', f), join(outdir, f));
