// What each call throws, and the kinds of paths and levels it takes.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { test } = require('node:test');

const { photometa, runOk, tempDir, makePhotos } = require('./support');

const { Level, PhotometaError, codes } = photometa;
const dir = tempDir();
const { jpegs, pngs } = makePhotos(dir);

// Paths the library cannot use, each for another reason.
const text = path.join(dir, 'notes.txt');
fs.writeFileSync(text, 'not an image');
const empty = path.join(dir, 'empty.jpg');
fs.writeFileSync(empty, '');
const fifo = path.join(dir, 'pipe.jpg');
runOk('mkfifo', [fifo]);
const huge = path.join(dir, 'huge.jpg'); // sparse: a JPEG signature, one byte over the limit
fs.writeFileSync(huge, Buffer.from([0xff, 0xd8, 0xff, 0xd9]));
fs.truncateSync(huge, photometa.MAX_FILE_SIZE + 1);
const brokenExif = path.join(dir, 'broken.jpg'); // the byte-order mark is neither II nor MM
const good = fs.readFileSync(jpegs.gps_II_NE_above);
const mark = good.indexOf('Exif\0\0II*\0', 0, 'latin1');
fs.writeFileSync(brokenExif, Buffer.concat([good.subarray(0, mark + 6), Buffer.from('XY'), good.subarray(mark + 8)]));
const truncated = path.join(dir, 'truncated.jpg'); // cut inside the EXIF segment
const full = fs.readFileSync(jpegs.thumbnail_MM);
fs.writeFileSync(truncated, full.subarray(0, full.indexOf('Exif\0\0', 0, 'latin1') + 40));

const files = {
  missing: path.join(dir, 'missing.jpg'),
  underAFile: path.join(text, 'photo.jpg'),
  directory: dir,
  text,
  png: pngs.pillow_chunks,
  empty,
  fifo,
  huge,
  brokenExif,
  truncated,
};

// A system error (code, syscall) or a PhotometaError (code, reason).
const sys = (code) => ({ code, system: true });
const refused = (code, reason) => ({ code, reason });
const LOAD_FAILURES = {
  missing: sys('ENOENT'),
  underAFile: sys('ENOENT'), // the library's NOT_FOUND
  directory: sys('EISDIR'),
  empty: refused(codes.UNSUPPORTED, 'empty file'),
  fifo: refused(codes.UNSUPPORTED, 'not a regular file'),
  huge: refused(codes.TOO_LARGE, 'larger than 64 MiB'),
};
const EXPECTED = {
  read: {
    ...LOAD_FAILURES,
    text: refused(codes.UNSUPPORTED, 'not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file'),
    brokenExif: refused(codes.INVALID_EXIF, 'invalid EXIF data'),
  },
  hasGps: {
    ...LOAD_FAILURES,
    text: refused(codes.UNSUPPORTED, 'not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file'),
  },
  strip: {
    ...LOAD_FAILURES,
    text: refused(codes.UNSUPPORTED, 'not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file'),
    truncated: refused(codes.MALFORMED, 'malformed JPEG data'),
  },
};
const CALLS = {
  read: (p) => photometa.read(p),
  hasGps: (p) => photometa.hasGps(p),
  strip: (p) => photometa.strip(p, path.join(dir, 'out.jpg'), Level.GPS),
};

function assertThrown(call, file, want, label) {
  assert.throws(call, (err) => {
    assert.equal(err.code, want.code, label);
    assert.equal(err.path, file, label);
    if (want.system) {
      assert.ok(!(err instanceof PhotometaError), label);
      assert.equal(err.errno, -require('node:os').constants.errno[want.code], label);
      assert.match(err.message, new RegExp(`^${want.code}: `), label);
    } else {
      assert.ok(err instanceof PhotometaError, label);
      assert.equal(err.reason, want.reason, label);
    }
    return true;
  });
}

test('each call says why a file could not be used', () => {
  for (const [callName, expected] of Object.entries(EXPECTED)) {
    for (const [caseName, want] of Object.entries(expected)) {
      const file = files[caseName];
      assertThrown(() => CALLS[callName](file), file, want, `${callName}(${caseName})`);
      // A URL gives the same error, its path as text.
      assertThrown(() => CALLS[callName](pathToFileURL(file)), file, want, `${callName}(URL ${caseName})`);
      // The copy a failed strip created is removed again, a partial one too.
      assert.equal(fs.existsSync(path.join(dir, 'out.jpg')), false, caseName);
    }
  }
});

test('supported() never throws for a file, and some odd files are usable', () => {
  const yes = new Set(['png', 'brokenExif', 'huge', 'truncated']);
  for (const [name, file] of Object.entries(files)) assert.equal(photometa.supported(file), yes.has(name), name);
  assert.equal(photometa.hasGps(brokenExif), true); // the GPS test reads a mark other than MM as II
  assert.deepEqual(photometa.read(jpegs.no_exif), {});
  assert.equal(photometa.hasGps(jpegs.no_exif), false);
});

test('strip() says why the copy could not be written', () => {
  const cases = [
    [path.join(dir, 'no-such-dir', 'out.jpg'), false, 'ENOENT'],
    [path.join(text, 'out.jpg'), false, 'ENOENT'],
    [dir, false, 'EEXIST'],
    [dir, true, 'EISDIR'],
    [text, false, 'EEXIST'],
  ];
  for (const [dst, overwrite, code] of cases) {
    assertThrown(() => photometa.strip(jpegs.thumbnail_MM, dst, { level: Level.GPS, overwrite }), dst, sys(code), dst);
  }
  assert.equal(fs.readFileSync(text, 'utf8'), 'not an image');
  // A device that takes no bytes: the library's NO_SPACE.
  assertThrown(
    () => photometa.strip(jpegs.thumbnail_MM, '/dev/full', { level: Level.GPS, overwrite: true }),
    '/dev/full',
    sys('ENOSPC'),
    '/dev/full',
  );
});

test('a failed in-place strip keeps the original', () => {
  const target = path.join(dir, 'keep.jpg');
  fs.copyFileSync(truncated, target);
  const before = fs.readdirSync(dir).sort();
  assert.throws(() => photometa.strip(target, { inPlace: true, level: Level.GPS }), { code: codes.MALFORMED });
  assert.ok(fs.readFileSync(target).equals(fs.readFileSync(truncated)));
  assert.deepEqual(fs.readdirSync(dir).sort(), before);
});

test('paths are strings or file: URLs; a NUL or another type is refused with a code', () => {
  const want = photometa.read(jpegs.thumbnail_MM);
  assert.ok(want.gps_lat && want.make);
  const utf8 = path.join(dir, 'ünï 写真.jpg');
  fs.copyFileSync(jpegs.thumbnail_MM, utf8);
  for (const file of [utf8, pathToFileURL(utf8)]) {
    assert.deepEqual(photometa.read(file), want);
    assert.equal(photometa.hasGps(file), true);
    assert.equal(photometa.supported(file), true);
  }
  const out = path.join(dir, 'out-ünï.jpg');
  photometa.strip(pathToFileURL(utf8), pathToFileURL(out), Level.GPS);
  assert.equal(photometa.hasGps(out), false);
  fs.rmSync(out);
  for (const call of [
    (p) => photometa.read(p),
    (p) => photometa.hasGps(p),
    (p) => photometa.supported(p),
    (p) => photometa.strip(p, path.join(dir, 'x.jpg')),
    (p) => photometa.strip(jpegs.thumbnail_MM, p),
  ]) {
    // The C side would see only the part before the NUL: another file.
    assert.throws(() => call(`${jpegs.thumbnail_MM}\0.png`), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' });
    assert.throws(() => call(42), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  }
  assert.equal(fs.existsSync(path.join(dir, 'x.jpg')), false);
});

// Run as the user, or as nobody when the user is root (whom modes do not stop).
const PERMISSION_CHECKS = `
const assert = require('node:assert/strict');
const path = require('node:path');
const [pkg, library, d] = process.argv.slice(1);
const photometa = require(pkg);
photometa.load(library);
const raised = (call, file) => assert.throws(call, (err) => err.code === 'EACCES' && err.path === file, file);
const secret = path.join(d, 'secret.jpg');
raised(() => photometa.read(secret), secret);
raised(() => photometa.hasGps(secret), secret);
raised(() => photometa.strip(secret, path.join(d, 'out.jpg'), 'gps'), secret);
assert.equal(photometa.supported(secret), false);
const locked = path.join(d, 'locked');
const inside = path.join(locked, 'photo.jpg');
raised(() => photometa.strip(inside, { inPlace: true, level: 'gps' }), inside);
raised(() => photometa.strip(inside, path.join(locked, 'out.jpg'), 'gps'), path.join(locked, 'out.jpg'));
raised(() => photometa.strip(inside, path.join(d, 'readonly.jpg'), { level: 'gps', overwrite: true }), path.join(d, 'readonly.jpg'));
assert.equal(photometa.hasGps(inside), true);
console.log('checked');
`;

test('modes that refuse give EACCES errors', () => {
  const { PACKAGE_DIR, run } = require('./support');
  const os = require('node:os');
  // A directory any user may enter: the package's files, koffi, the library.
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'photometa-modes-'));
  try {
    fs.chmodSync(d, 0o755);
    const pkg = path.join(d, 'photometa');
    fs.mkdirSync(pkg);
    for (const file of ['index.js', 'package.json']) fs.copyFileSync(path.join(PACKAGE_DIR, file), path.join(pkg, file));
    // Copied, not linked: the checkout may lie where nobody can enter.
    for (const dep of ['koffi', '@koromix']) fs.cpSync(path.join(PACKAGE_DIR, 'node_modules', dep), path.join(pkg, 'node_modules', dep), { recursive: true });
    const library = path.join(d, 'libphotometa.so');
    fs.copyFileSync(fs.realpathSync(photometa.libraryPath()), library);
    fs.copyFileSync(fs.realpathSync(photometa.hostLibraryPath()), path.join(d, 'libphotometa_host.so.1'));
    fs.copyFileSync(jpegs.gps_only, path.join(d, 'secret.jpg'));
    fs.chmodSync(path.join(d, 'secret.jpg'), 0);
    fs.mkdirSync(path.join(d, 'locked'));
    fs.copyFileSync(jpegs.gps_only, path.join(d, 'locked', 'photo.jpg'));
    fs.chmodSync(path.join(d, 'locked'), 0o555);
    fs.copyFileSync(jpegs.gps_only, path.join(d, 'readonly.jpg'));
    fs.chmodSync(path.join(d, 'readonly.jpg'), 0o444);
    const nobody = process.geteuid() === 0 ? { uid: 65534, gid: 65534 } : {};
    const res = run(process.execPath, ['-e', PERMISSION_CHECKS, pkg, library, d], {
      encoding: 'utf8',
      cwd: d,
      env: { PATH: '/usr/bin:/bin' },
      ...nobody,
    });
    assert.equal(res.stdout, 'checked\n', res.stderr);
    assert.equal(res.status, 0);
  } finally {
    fs.chmodSync(path.join(d, 'locked'), 0o755);
    fs.rmSync(d, { recursive: true, force: true });
  }
});
