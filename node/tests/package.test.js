// The package as users get it: where it finds the library, its versions and
// declarations (the installs from a fresh folder are in install.test.js).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { photometa, PACKAGE_DIR, SOURCE_DIR, run, runOk, tempDir } = require('./support');

const dir = tempDir();
const builtLibrary = fs.realpathSync(photometa.libraryPath() === 'libphotometa.so.1'
  ? loadedFromMaps()
  : photometa.libraryPath());

function loadedFromMaps() {
  photometa.version();
  const line = fs.readFileSync('/proc/self/maps', 'utf8').split('\n').find((l) => l.includes('/libphotometa.so'));
  return line.split(/\s+/).at(-1);
}

// The environment of a user's shell: no library path.
function cleanEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  for (const key of ['LD_LIBRARY_PATH', 'PHOTOMETA_TEST_LIBRARY', 'NODE_PATH']) if (!(key in extra)) delete env[key];
  return env;
}

// The package's own files alone in a fresh directory, koffi beside them.
function packageCopy(name) {
  const root = path.join(dir, name, 'photometa');
  fs.mkdirSync(root, { recursive: true });
  for (const file of ['index.js', 'package.json']) fs.copyFileSync(path.join(PACKAGE_DIR, file), path.join(root, file));
  fs.symlinkSync(path.join(PACKAGE_DIR, 'node_modules'), path.join(root, 'node_modules'));
  return root;
}

const WHERE = 'const p = require(process.argv[1]); console.log(p.version(), p.libraryPath());';

function where(pkg, env, code = WHERE) {
  return run(process.execPath, ['-e', code, pkg], { encoding: 'utf8', env: cleanEnv(env), cwd: dir });
}

test('the library is found: explicit path, then the copy inside the package, then the system', () => {
  const pkg = packageCopy('search');
  const inside = path.join(pkg, 'lib', 'libphotometa.so.1');
  const libdir = path.join(dir, 'system-lib');
  fs.mkdirSync(libdir);
  fs.copyFileSync(builtLibrary, path.join(libdir, 'libphotometa.so.1'));

  let res = where(pkg, { LD_LIBRARY_PATH: libdir });
  assert.equal(res.status, 0, res.stderr);
  assert.deepEqual(res.stdout.split(/\s+/).filter(Boolean), [photometa.version(), 'libphotometa.so.1']);

  fs.mkdirSync(path.dirname(inside));
  fs.copyFileSync(builtLibrary, inside);
  res = where(pkg, { LD_LIBRARY_PATH: libdir });
  assert.equal(res.status, 0, res.stderr);
  assert.equal(res.stdout.split(/\s+/)[1], inside);

  const chosen = path.join(dir, 'chosen.so');
  fs.copyFileSync(builtLibrary, chosen);
  res = where(pkg, {}, `const p = require(process.argv[1]); p.load(${JSON.stringify(chosen)}); ${WHERE.split('; ')[1]}`);
  assert.equal(res.status, 0, res.stderr);
  assert.equal(res.stdout.split(/\s+/)[1], chosen);
});

test('a missing library says what was searched', (t) => {
  if (run('/sbin/ldconfig', ['-p'], { encoding: 'utf8' }).stdout.includes('libphotometa.so.1')) {
    t.skip('the system has a photometa library');
    return;
  }
  const pkg = packageCopy('missing');
  const code = `const p = require(process.argv[1]);
    try { p.version(); } catch (e) { console.log(e.code); console.log(e.message); }
    try { p.load(${JSON.stringify(path.join(PACKAGE_DIR, 'index.js'))}); } catch (e) { console.log(e.code); console.log(e.message); }`;
  const res = where(pkg, {}, code);
  assert.equal(res.status, 0, res.stderr);
  const [code1, message, code2, badLoad] = res.stdout.split('\n');
  assert.equal(code1, 'ERR_PHOTOMETA_LIBRARY_NOT_FOUND');
  assert.ok(message.includes(path.join(pkg, 'lib', 'libphotometa.so.1')), message);
  assert.ok(message.includes("system's library search") && message.includes('load(path)'), message);
  assert.equal(code2, 'ERR_PHOTOMETA_LIBRARY_NOT_FOUND');
  assert.ok(badLoad.includes('index.js'), badLoad);
});

test('the package, the library and the CMake project share one version', () => {
  const cmake = fs.readFileSync(path.join(SOURCE_DIR, 'CMakeLists.txt'), 'utf8');
  const project = /project\(photometa VERSION (\S+)/.exec(cmake)[1];
  const pkg = JSON.parse(fs.readFileSync(path.join(PACKAGE_DIR, 'package.json'), 'utf8'));
  assert.equal(pkg.version, project);
  assert.equal(photometa.version(), project);
});

test('the TypeScript declarations name exactly what the module exports, and type-check its uses', () => {
  const declarations = fs.readFileSync(path.join(PACKAGE_DIR, 'index.d.ts'), 'utf8');
  const declared = [...declarations.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual([...new Set(declared)].sort(), Object.keys(photometa).sort());
  // tests/types.ts holds uses that must compile and misuses marked to fail.
  const tsc = path.join(PACKAGE_DIR, 'node_modules', '.bin', 'tsc');
  const args = ['--noEmit', '--strict', '--module', 'commonjs', '--moduleResolution', 'node10', '--target', 'es2022'];
  runOk(tsc, [...args, '--types', 'node', path.join(__dirname, 'types.ts')], { cwd: PACKAGE_DIR });
});
