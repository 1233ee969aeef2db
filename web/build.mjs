// Bundles the page into <out>: index.html, one script and one style sheet under
// assets/, and the fonts the style sheet uses, each named by a hash of its content.
// The desktop build compresses and compiles these files into the program.
//
//   node build.mjs --out <folder>
//
// Tailwind reads the components' classes and writes the style sheet with daisyUI;
// esbuild then bundles the script and one style sheet of the font faces and that
// output, copying each font it refers to under its hashed name.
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
const tool = (name) => {
  const path = join(here, 'node_modules', '.bin', name);
  if (!existsSync(path)) {
    console.error(`${path} is missing: run scripts/setup.sh (npm ci in web/) first.`);
    process.exit(1);
  }
  return path;
};
const esbuild = tool('esbuild');
const tailwind = tool('tailwindcss');

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });
const work = `${out}.work`;
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });

const css = join(work, 'tailwind.css');
execFileSync(tailwind, ['--input', 'src/style.css', '--output', css, '--minify', '--silent'], {
  cwd: here,
  stdio: 'inherit',
});
// One style sheet: the font faces, whose URLs esbuild resolves next to the font
// package's own file, then Tailwind's output.
const styleEntry = join(work, 'index.css');
const fonts = join(here, 'node_modules', '@fontsource-variable', 'geist', 'index.css');
writeFileSync(styleEntry, `@import ${JSON.stringify(fonts)};\n@import "./tailwind.css";\n`);

const metafile = join(work, 'meta.json');
execFileSync(
  esbuild,
  [
    'src/main.js',
    styleEntry,
    '--bundle',
    '--format=esm',
    '--target=es2020',
    '--minify',
    '--legal-comments=none',
    '--charset=ascii',
    '--loader:.woff2=file',
    `--outdir=${join(out, 'assets')}`,
    `--outbase=${work}`,
    '--entry-names=index-[hash]',
    '--asset-names=[name]-[hash]',
    `--metafile=${metafile}`,
    '--log-level=warning',
  ],
  { cwd: here, stdio: 'inherit' },
);

const outputs = Object.keys(JSON.parse(readFileSync(metafile, 'utf8')).outputs).map((file) =>
  relative(out, resolve(here, file)),
);
rmSync(work, { recursive: true, force: true });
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
const unexpected = outputs.filter((file) => !/\.(js|css|woff2)$/.test(file));
if (unexpected.length) {
  console.error(`unexpected outputs: ${unexpected.join(', ')}`);
  process.exit(1);
}

const template = readFileSync(join(here, 'index.html'), 'utf8');
writeFileSync(join(out, 'index.html'), template.replace('%SCRIPT%', script).replace('%STYLE%', style));
