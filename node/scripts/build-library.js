#!/usr/bin/env node
// The package's install script: builds the photometa shared library with
// CMake and g++ into the installed package, as lib/libphotometa.so.1 (the
// name the package loads first), never into a source checkout.
//
// The C++ sources: PHOTOMETA_SOURCE_DIR when set, else native/ inside the
// package (packed from the checkout). An install of the checkout's node/
// folder is a symbolic link into the checkout, and stays one (npm ls holds
// a directory dependency to its link): the library is built into the
// checkout's node/lib/, which git ignores. Only where the checkout cannot be
// written is the link replaced by a copy of the package with its own
// library. PHOTOMETA_SKIP_BUILD=1 builds nothing (the package then needs
// load(path) or the system's library).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { checkoutOf, copySources } = require('./pack-sources');

// The library and the host library, built from the same core (the audit needs expat and zlib).
const LIBRARY_NAMES = ['libphotometa.so.1', 'libphotometa_host.so.1'];
const TARGETS = ['photometa', 'photometa_host'];
const packageDir = path.resolve(__dirname, '..');

function log(message) {
  process.stderr.write(`photometa: ${message}\n`);
}

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    try {
      fs.accessSync(path.join(dir, name), fs.constants.X_OK);
      return true;
    } catch {
      // not here
    }
  }
  return false;
}

function compiler() {
  if (process.env.CXX) return onPath(process.env.CXX) || fs.existsSync(process.env.CXX) ? process.env.CXX : null;
  return ['g++', 'c++'].find(onPath) ?? null;
}

// What the build needs and this machine lacks, in words.
function missingTools(dir) {
  const missing = [];
  if (!onPath('cmake')) missing.push('cmake');
  if (compiler() === null) missing.push(process.env.CXX ? `the compiler CXX=${process.env.CXX}` : 'g++');
  if (!koffiFrom(dir)) missing.push('the koffi package');
  return missing;
}

// Whether koffi is found from `dir`, or (for a linked package, which loads
// it from the application as index.js does) from the project installed into.
function koffiFrom(dir) {
  const paths = [dir, ...(linkToHere() !== null && process.env.INIT_CWD ? [process.env.INIT_CWD] : [])];
  try {
    require.resolve('koffi', { paths });
    return true;
  } catch {
    return false;
  }
}

function sourceDir(dir) {
  const named = process.env.PHOTOMETA_SOURCE_DIR;
  const root = named ? path.resolve(named) : path.join(dir, 'native');
  const whole = ['CMakeLists.txt', path.join('include', 'photometa.h')].every((f) => fs.existsSync(path.join(root, f)));
  if (whole) return root;
  throw new Error(
    named
      ? `PHOTOMETA_SOURCE_DIR=${named} holds no photometa sources`
      : `the package holds no C++ sources (${root} is missing): reinstall it from a checkout or from its npm pack tarball, or set PHOTOMETA_SOURCE_DIR to a checkout`,
  );
}

// Configures and builds the library from `source` into `dir`/lib.
function build(source, dir) {
  const missing = missingTools(dir);
  if (missing.length > 0) {
    throw new Error(`building the library needs ${missing.join(' and ')}, not found (Debian: apt-get install cmake g++; npm install koffi)`);
  }
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'photometa-build-'));
  try {
    const run = (args) => execFileSync('cmake', args, { stdio: ['ignore', 'ignore', 'inherit'] });
    run(['-S', source, '-B', scratch, '-DCMAKE_BUILD_TYPE=Release',
      ...['TESTS', 'TOOLS', 'BENCH', 'FUZZ'].map((part) => `-DPHOTOMETA_BUILD_${part}=OFF`)]);
    const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL || String(os.availableParallelism?.() ?? os.cpus().length);
    run(['--build', scratch, '--parallel', jobs, '--target', ...TARGETS]);
    const lib = path.join(dir, 'lib');
    fs.mkdirSync(lib, { recursive: true });
    for (const name of LIBRARY_NAMES) {
      // The real file behind the SONAME link, under the SONAME; renamed into
      // place so that a process using the old copy keeps it.
      const target = path.join(lib, name);
      const partial = `${target}.partial`;
      fs.copyFileSync(fs.realpathSync(path.join(scratch, name)), partial);
      fs.chmodSync(partial, 0o755);
      fs.renameSync(partial, target);
    }
    return path.join(lib, LIBRARY_NAMES[0]);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

// The symbolic link npm made to this package from the project being
// installed into, or null.
function linkToHere() {
  const project = process.env.INIT_CWD;
  if (!project) return null;
  const link = path.join(project, 'node_modules', process.env.npm_package_name || 'photometa');
  try {
    if (fs.lstatSync(link).isSymbolicLink() && fs.realpathSync(link) === fs.realpathSync(packageDir)) return link;
  } catch {
    // no such link
  }
  return null;
}

// The package's files as npm packs them (package.json "files").
function copyPackage(target) {
  const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  const entries = ['package.json', 'README.md', ...manifest.files.filter((f) => !['lib/', 'native/', 'LICENSE'].includes(f))];
  for (const entry of entries) {
    const from = path.join(packageDir, entry);
    if (fs.existsSync(from)) fs.cpSync(from, path.join(target, entry), { recursive: true });
  }
}

// A linked install gets no dependencies from npm: koffi, unless the project
// has it already, is installed into the copy (from npm's cache or registry).
function installKoffi(dir) {
  if (koffiFrom(dir)) return;
  const npm = process.env.npm_execpath;
  const [cmd, args] = npm && npm.endsWith('.js') ? [process.execPath, [npm]] : ['npm', []];
  args.push('install', '--omit=dev', '--no-package-lock', '--no-save', '--no-audit', '--no-fund');
  try {
    execFileSync(cmd, args, { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, PHOTOMETA_SKIP_BUILD: '1' } });
  } catch (err) {
    throw new Error(`installing the koffi package into ${dir} failed (${err.message.split('\n')[0]}); npm install koffi, then photometa again`);
  }
}

// Replaces the link `link` by a copy of the package with its own library.
function materialise(link, checkout) {
  const staging = path.join(path.dirname(link), `.photometa-${process.pid}`);
  fs.rmSync(staging, { recursive: true, force: true });
  try {
    fs.mkdirSync(staging);
    copyPackage(staging);
    copySources(checkout, staging);
    installKoffi(staging);
    const source = process.env.PHOTOMETA_SOURCE_DIR ? sourceDir(staging) : path.join(staging, 'native');
    build(source, staging);
    fs.unlinkSync(link);
    fs.renameSync(staging, link);
  } finally {
    fs.rmSync(staging, { recursive: true, force: true });
  }
  log(`${packageDir} cannot be written: installed a copy with its library at ${link} (npm ls calls it invalid; npm install --install-links says a copy is meant)`);
}

function writable(dir) {
  try {
    fs.accessSync(dir, fs.constants.W_OK);
    return true;
  } catch {
    return false;
  }
}

function main() {
  if (process.env.PHOTOMETA_SKIP_BUILD === '1') {
    log('PHOTOMETA_SKIP_BUILD=1: the library is not built');
    return;
  }
  const checkout = checkoutOf(packageDir);
  if (checkout !== null) {
    const link = linkToHere();
    if (link !== null && writable(packageDir)) {
      installKoffi(packageDir);
      const source = process.env.PHOTOMETA_SOURCE_DIR ? sourceDir(packageDir) : checkout;
      log(`built ${build(source, packageDir)} into the linked checkout`);
      return;
    }
    if (link !== null) return materialise(link, checkout);
    log(`${packageDir} is a source checkout: no library is built into it (the build's own is loaded with load(path))`);
    return;
  }
  log(`built ${build(sourceDir(packageDir), packageDir)}`);
}

try {
  main();
} catch (err) {
  log(err.message);
  process.exitCode = 1;
}
