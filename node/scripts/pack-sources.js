#!/usr/bin/env node
// Run by npm before it packs the package (npm pack, npm publish, an install
// with --install-links): copies the C++ sources from the checkout into
// native/, so that the tarball carries what the install script compiles.
// Outside a checkout (native/ already packed) it does nothing.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

// What the library's build reads: the CMake project, its headers and sources.
const SOURCES = ['CMakeLists.txt', 'LICENSE', 'cmake', 'include', 'src', 'examples/demo.c'];

const packageDir = path.resolve(__dirname, '..');

// The checkout this package lies in, or null for a package installed elsewhere.
function checkoutOf(dir) {
  const root = path.resolve(dir, '..');
  const whole = ['CMakeLists.txt', 'include/photometa.h', 'src'].every((f) => fs.existsSync(path.join(root, f)));
  return whole ? root : null;
}

// Copies the sources of `root` into `target`/native, replacing an older copy.
function copySources(root, target) {
  const native = path.join(target, 'native');
  fs.rmSync(native, { recursive: true, force: true });
  for (const entry of SOURCES) {
    const from = path.join(root, entry);
    if (!fs.existsSync(from)) throw new Error(`the checkout ${root} has no ${entry}`);
    fs.cpSync(from, path.join(native, entry), { recursive: true });
  }
  fs.copyFileSync(path.join(root, 'LICENSE'), path.join(target, 'LICENSE'));
  return native;
}

module.exports = { SOURCES, checkoutOf, copySources };

if (require.main === module) {
  const root = checkoutOf(packageDir);
  if (root !== null) copySources(root, packageDir);
}
