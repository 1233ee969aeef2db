// Bundles the page into <out>: index.html plus one script and one style sheet under
// assets/, named by a hash of their content. The desktop build compresses and
// compiles these files into the program.
//
//   node build.mjs --out <folder>
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const outFlag = process.argv.indexOf('--out');
if (outFlag < 0 || !process.argv[outFlag + 1]) {
  console.error('usage: node build.mjs --out <folder>');
  process.exit(2);
}
const out = resolve(process.argv[outFlag + 1]);
const esbuild = join(here, 'node_modules', '.bin', 'esbuild');
if (!existsSync(esbuild)) {
  console.error(`${esbuild} is missing: run scripts/setup.sh (npm ci in web/) first.`);
  process.exit(1);
}

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });
const metafile = `${out}.meta.json`;
execFileSync(
  esbuild,
  [
    'src/main.js',
    '--bundle',
    '--format=esm',
    '--target=es2020',
    '--minify',
    '--legal-comments=none',
    '--charset=ascii',
    `--outdir=${join(out, 'assets')}`,
    '--entry-names=index-[hash]',
    `--metafile=${metafile}`,
    '--log-level=warning',
  ],
  { cwd: here, stdio: 'inherit' },
);

const outputs = Object.keys(JSON.parse(readFileSync(metafile, 'utf8')).outputs).map((file) =>
  relative(out, resolve(here, file)),
);
rmSync(metafile, { force: true });
const pick = (extension) => {
  const found = outputs.filter((file) => file.endsWith(extension));
  if (found.length !== 1) {
    console.error(`expected one ${extension} output, got: ${found.join(', ') || 'none'}`);
    process.exit(1);
  }
  return `/assets/${basename(found[0])}`;
};
const script = pick('.js');
const style = pick('.css');
const unexpected = outputs.filter((file) => !file.endsWith('.js') && !file.endsWith('.css'));
if (unexpected.length) {
  console.error(`unexpected outputs: ${unexpected.join(', ')}`);
  process.exit(1);
}

const template = readFileSync(join(here, 'index.html'), 'utf8');
writeFileSync(join(out, 'index.html'), template.replace('%SCRIPT%', script).replace('%STYLE%', style));
