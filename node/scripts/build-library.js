#!/usr/bin/env node
// Builds the photometa shared library with CMake and puts it into the package
// as lib/libphotometa.so.1, the name the package loads first. The C++ sources
// are the checkout this package lies in, or the tree named by
// PHOTOMETA_SOURCE_DIR. PHOTOMETA_SKIP_BUILD=1 builds nothing (the package
// then needs load(path) or the system's library).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const LIBRARY_NAME = 'libphotometa.so.1';
// The audit library, from the same core (it needs expat and zlib).
const AUDIT_LIBRARY_NAME = 'libphotometa_audit.so.1';
const packageDir = path.resolve(__dirname, '..');

function log(message) {
  process.stderr.write(`photometa: ${message}\n`);
}

function sourceDir() {
  const named = process.env.PHOTOMETA_SOURCE_DIR;
  const root = named ? path.resolve(named) : path.resolve(packageDir, '..');
  const whole = ['CMakeLists.txt', path.join('include', 'photometa.h')].every((f) =>
    fs.existsSync(path.join(root, f)),
  );
  if (whole) return root;
  if (named) throw new Error(`PHOTOMETA_SOURCE_DIR=${named} holds no photometa sources`);
  return null;
}

function main() {
  if (process.env.PHOTOMETA_SKIP_BUILD === '1') {
    log('PHOTOMETA_SKIP_BUILD=1: the library is not built');
    return;
  }
  const source = sourceDir();
  if (source === null) {
    log(`no C++ sources above ${packageDir}: set PHOTOMETA_SOURCE_DIR to build the library;`);
    log('until then the package uses load(path) or the system library');
    return;
  }
  const build = fs.mkdtempSync(path.join(os.tmpdir(), 'photometa-build-'));
  try {
    const run = (args) => execFileSync('cmake', args, { stdio: ['ignore', 'inherit', 'inherit'] });
    run([
      '-S', source, '-B', build,
      '-DCMAKE_BUILD_TYPE=Release',
      '-DPHOTOMETA_BUILD_TESTS=OFF',
      '-DPHOTOMETA_BUILD_TOOLS=OFF',
      '-DPHOTOMETA_BUILD_BENCH=OFF',
      '-DPHOTOMETA_BUILD_FUZZ=OFF',
    ]);
    const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL || String(os.availableParallelism?.() ?? os.cpus().length);
    run(['--build', build, '--target', 'photometa', '--target', 'photometa_audit_shared', '--parallel', jobs]);
    for (const name of [LIBRARY_NAME, AUDIT_LIBRARY_NAME]) {
      const target = path.join(packageDir, 'lib', name);
      fs.mkdirSync(path.dirname(target), { recursive: true });
      // The real file behind the SONAME link, under the SONAME; renamed into
      // place so that a process using the old copy keeps it.
      const partial = `${target}.partial`;
      fs.copyFileSync(fs.realpathSync(path.join(build, name)), partial);
      fs.chmodSync(partial, 0o755);
      fs.renameSync(partial, target);
      log(`built ${target}`);
    }
  } catch (err) {
    if (err.code === 'ENOENT' && err.path === 'cmake') {
      throw new Error('building the library needs cmake and g++ (apt-get install cmake g++)');
    }
    throw err;
  } finally {
    fs.rmSync(build, { recursive: true, force: true });
  }
}

try {
  main();
} catch (err) {
  log(err.message);
  process.exitCode = 1;
}
