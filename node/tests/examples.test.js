// The JavaScript examples of the READMEs and docs/, run as written in a
// fresh folder that installs the package by a link, and checked by
// `tsc --strict` against the package's declarations.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { PACKAGE_DIR, SOURCE_DIR, run, tempDir } = require('./support');

const PAGES = ['README.md', 'node/README.md', 'docs/node.md'];
const dir = tempDir('photometa-examples-');

// Each js block with the plain block right after it, its output, if any.
const examples = [];
for (const page of PAGES) {
  const file = path.join(SOURCE_DIR, page);
  if (!fs.existsSync(file)) continue;
  const text = fs.readFileSync(file, 'utf8');
  const pattern = /```js\n([\s\S]*?)```\n(?:\n```\n([\s\S]*?)```\n)?/g;
  let i = 0;
  for (const m of text.matchAll(pattern)) examples.push({ name: `${page} example ${i++}`, code: m[1], output: m[2] });
}

// The library of this run, loaded before the example as an install would find its own.
const preload = path.join(dir, 'preload.js');
fs.writeFileSync(preload, `if (process.env.PHOTOMETA_TEST_LIBRARY) require(${JSON.stringify(PACKAGE_DIR)}).load(process.env.PHOTOMETA_TEST_LIBRARY);\n`);

function app(name) {
  const where = path.join(dir, name.replace(/[^a-z0-9]+/gi, '-'));
  fs.mkdirSync(path.join(where, 'node_modules'), { recursive: true });
  fs.symlinkSync(PACKAGE_DIR, path.join(where, 'node_modules', 'photometa'));
  for (const [from, to] of [['sample.jpg', 'sample.jpg'], ['sample.jpg', 'photo.jpg'], ['not-an-image.txt', 'notes.txt']]) {
    fs.copyFileSync(path.join(SOURCE_DIR, 'examples', from), path.join(where, to));
  }
  return where;
}

for (const { name, code, output } of examples) {
  test(`${name} runs as written and passes tsc --strict`, () => {
    const where = app(name);
    const script = path.join(where, 'example.js');
    fs.writeFileSync(script, code);
    const res = run(process.execPath, ['--require', preload, script], { cwd: where, encoding: 'utf8' });
    assert.equal(res.status, 0, res.stderr);
    if (output !== undefined) assert.equal(res.stdout, output);

    const tsc = path.join(PACKAGE_DIR, 'node_modules', '.bin', 'tsc');
    const args = ['--noEmit', '--strict', '--allowJs', '--checkJs', '--module', 'commonjs', '--moduleResolution', 'node10',
      '--target', 'es2022', '--types', 'node', '--typeRoots', path.join(PACKAGE_DIR, 'node_modules', '@types')];
    const checked = run(tsc, [...args, script], { cwd: where, encoding: 'utf8' });
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
  });
}
