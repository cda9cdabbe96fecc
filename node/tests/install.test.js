// The package installed as a user installs it, into a fresh folder: from the
// checkout's node/ folder (npm links it), with --install-links (npm copies
// it), and from the tarball `npm pack` makes. Each build goes into the
// installed package, never into the checkout. koffi comes from tarballs
// packed from this package's own node_modules: nothing needs the registry.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { photometa, PACKAGE_DIR, SOURCE_DIR, run, runOk, tempDir } = require('./support');

const dir = tempDir('photometa-install-');
const { SOURCES } = require('../scripts/pack-sources');

// The environment of a user's shell: no library path, npm offline with a cache of its own.
function userEnv(extra = {}) {
  const env = {
    ...process.env,
    npm_config_cache: path.join(dir, 'npm-cache'),
    npm_config_offline: 'true',
    npm_config_update_notifier: 'false',
    npm_config_audit: 'false',
    npm_config_fund: 'false',
    ...extra,
  };
  for (const key of ['LD_LIBRARY_PATH', 'PHOTOMETA_TEST_LIBRARY', 'PHOTOMETA_SOURCE_DIR', 'PHOTOMETA_SKIP_BUILD', 'NODE_PATH']) {
    if (!(key in extra)) delete env[key];
  }
  for (const key of Object.keys(env)) if (key.startsWith('npm_') && !key.startsWith('npm_config_')) delete env[key];
  return env;
}

// A checkout as a clone has it: the sources and the package without node_modules.
const checkout = path.join(dir, 'checkout');
for (const entry of SOURCES) fs.cpSync(path.join(SOURCE_DIR, entry), path.join(checkout, entry), { recursive: true });
fs.cpSync(PACKAGE_DIR, path.join(checkout, 'node'), {
  recursive: true,
  filter: (src) => !['node_modules', 'lib', 'native', 'LICENSE'].includes(path.relative(PACKAGE_DIR, src)),
});
const checkoutPackage = path.join(checkout, 'node');

// koffi and its prebuilt binary for this machine, as tarballs.
const packs = path.join(dir, 'packs');
fs.mkdirSync(packs);
const koffiDirs = [path.join(PACKAGE_DIR, 'node_modules', 'koffi')];
const prebuilt = path.join(PACKAGE_DIR, 'node_modules', '@koromix', `koffi-linux-${process.arch}`);
if (fs.existsSync(prebuilt)) koffiDirs.push(prebuilt);
runOk('npm', ['pack', '--pack-destination', packs, ...koffiDirs], { cwd: dir, env: userEnv() });
const koffiTarballs = fs.readdirSync(packs).map((f) => path.join(packs, f));

// A fresh project with koffi installed, as a project that uses it has.
function project(name) {
  const app = path.join(dir, name);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }));
  runOk('npm', ['install', ...koffiTarballs], { cwd: app, env: userEnv() });
  return app;
}

const sample = path.join(SOURCE_DIR, 'examples', 'sample.jpg');
const USE = `const p = require('photometa');
  const data = require('node:fs').readFileSync(${JSON.stringify(sample)});
  p.stripAsync(data, { level: 'gps' }).then((copy) => console.log(JSON.stringify({
    lib: p.libraryPath(), version: p.version(), gps: p.hasGps(${JSON.stringify(sample)}), stripped: !p.hasGps(copy) })));`;

function checkInstalled(app, { linked = false } = {}) {
  const installed = path.join(app, 'node_modules', 'photometa');
  assert.equal(fs.lstatSync(installed).isSymbolicLink(), linked === true, 'a link for the folder, a copy otherwise');
  for (const file of ['index.js', 'index.d.ts', 'package.json', 'README.md', 'LICENSE', 'lib/libphotometa.so.1']) {
    assert.ok(fs.existsSync(path.join(installed, file)), file);
  }
  if (linked !== true) assert.equal(fs.existsSync(path.join(installed, 'tests')), false);
  const out = JSON.parse(runOk(process.execPath, ['-e', USE], { cwd: app, env: userEnv() }));
  assert.deepEqual(out, {
    lib: path.join(fs.realpathSync(installed), 'lib', 'libphotometa.so.1'),
    version: photometa.version(),
    gps: true,
    stripped: true,
  });
  // npm finds the tree as it made it.
  const ls = run('npm', ['ls', ...(linked === null ? ['--install-links'] : [])], { cwd: app, env: userEnv(), encoding: 'utf8' });
  assert.equal(ls.status, 0, ls.stdout + ls.stderr);
}

test('npm install of the checkout folder keeps npm\'s link and builds into its ignored lib/', () => {
  const app = project('linked');
  try {
    runOk('npm', ['install', checkoutPackage], { cwd: app, env: userEnv() });
    checkInstalled(app, { linked: true });
  } finally {
    fs.rmSync(path.join(checkoutPackage, 'lib'), { recursive: true, force: true });
  }
});

test('npm install --install-links of the checkout folder builds into the copy', () => {
  const app = project('copied');
  runOk('npm', ['install', '--install-links', checkoutPackage], { cwd: app, env: userEnv() });
  checkInstalled(app, { linked: null }); // a copy that npm ls takes only with the same flag
});

test('the npm pack tarball carries the sources, and its install builds the library', () => {
  const tarballs = path.join(dir, 'tarball');
  fs.mkdirSync(tarballs);
  const listing = runOk('npm', ['pack', '--json', '--pack-destination', tarballs], { cwd: checkoutPackage, env: userEnv() });
  const files = JSON.parse(listing)[0].files.map((f) => f.path);
  for (const want of ['native/CMakeLists.txt', 'native/include/photometa.h', 'native/src/api.cpp', 'native/examples/demo.c', 'LICENSE', 'README.md']) {
    assert.ok(files.includes(want), want);
  }
  assert.ok(!files.some((f) => f.startsWith('tests/') || f.startsWith('lib/') || f.startsWith('node_modules/')), files.join(' '));
  const app = project('from-tarball');
  runOk('npm', ['install', path.join(tarballs, fs.readdirSync(tarballs)[0])], { cwd: app, env: userEnv() });
  checkInstalled(app);
});

test('an install that cannot build names what is missing', () => {
  // A PATH with node and a shell but neither cmake nor a compiler.
  const bin = path.join(dir, 'bare-bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  const app = project('bare');
  // npm's own script, run by this node: the bare PATH has no npm.
  const npmCli = fs.realpathSync(runOk('sh', ['-c', 'command -v npm']).trim());
  const res = run(process.execPath, [npmCli, 'install', '--install-links', checkoutPackage], {
    cwd: app,
    encoding: 'utf8',
    env: userEnv({ PATH: bin }),
  });
  assert.notEqual(res.status, 0);
  assert.match(res.stdout + res.stderr, /building the library needs cmake and g\+\+, not found/);
});
