// The calls on data against the same calls on paths, the shared habits
// (levels by name or number, overwrite and inPlace only when asked, the
// default level), and the promise forms.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { photometa, tempDir, makePhotos } = require('./support');

const { Level, MAX_FILE_SIZE, codes } = photometa;
const dir = tempDir();
const { jpegs, pngs } = makePhotos(dir);

const odd = path.join(dir, 'odd');
fs.mkdirSync(odd);
const full = fs.readFileSync(jpegs.thumbnail_MM);
const ODD = {
  text: Buffer.from('not an image'),
  truncated: full.subarray(0, full.indexOf('Exif\0\0', 0, 'latin1') + 40),
  soiOnly: Buffer.from([0xff, 0xd8]),
  pngSignature: Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
};
const oddFiles = Object.fromEntries(
  Object.entries(ODD).map(([name, bytes]) => {
    const file = path.join(odd, `${name}.jpg`);
    fs.writeFileSync(file, bytes);
    return [name, file];
  }),
);
const FILES = { ...jpegs, ...pngs, ...oddFiles };

// What a call gives: its value, or its error's code and reason.
function outcome(call) {
  try {
    return { value: call() };
  } catch (err) {
    return { code: err.code, reason: err.reason };
  }
}

async function outcomeAsync(call) {
  try {
    return { value: await call() };
  } catch (err) {
    return { code: err.code, reason: err.reason };
  }
}


// Every form of a photo in memory: a Buffer, a Uint8Array that is a window
// into a larger buffer, an ArrayBuffer.
function dataForms(bytes) {
  const wide = new Uint8Array(bytes.length + 7);
  wide.set(bytes, 3);
  const arrayBuffer = new ArrayBuffer(bytes.length);
  new Uint8Array(arrayBuffer).set(bytes);
  return { Buffer: Buffer.from(bytes), window: wide.subarray(3, 3 + bytes.length), ArrayBuffer: arrayBuffer };
}

const EXIF_LEVELS = [Level.ALL, Level.GPS, Level.GPS_DEVICE];

test('read, hasGps, supported and strip on data answer as on the file', () => {
  const out = path.join(dir, 'path-copy');
  for (const [name, file] of Object.entries(FILES)) {
    const bytes = fs.readFileSync(file);
    for (const [form, data] of Object.entries(dataForms(bytes))) {
      const label = `${name} as ${form}`;
      assert.deepEqual(outcome(() => photometa.read(data)), outcome(() => photometa.read(file)), label);
      assert.deepEqual(outcome(() => photometa.hasGps(data)), outcome(() => photometa.hasGps(file)), label);
      assert.equal(photometa.supported(data), photometa.supported(file), label);
      for (const level of EXIF_LEVELS) {
        const fromData = outcome(() => photometa.strip(data, { level }));
        const fromPath = outcome(() => photometa.strip(file, out, { level, overwrite: true }));
        if (fromPath.code === undefined) fromPath.value = fs.readFileSync(out);
        assert.deepEqual(fromData, fromPath, `${label} at level ${level}`);
      }
    }
  }
});

test('level private on data gives the copy level private writes to a file', () => {
  const out = path.join(dir, 'private-copy');
  for (const [name, file] of Object.entries({ ...jpegs, ...pngs })) {
    photometa.strip(file, out, { level: Level.PRIVATE, overwrite: true });
    assert.ok(photometa.strip(fs.readFileSync(file)).equals(fs.readFileSync(out)), name);
  }
});

test('data over 64 MiB or empty is refused before the library sees it; a data copy goes to a path too', () => {
  const big = Buffer.alloc(MAX_FILE_SIZE + 1);
  big.set([0xff, 0xd8, 0xff, 0xd9]);
  for (const call of [photometa.read, photometa.hasGps, (d) => photometa.strip(d)]) {
    assert.throws(() => call(big), { code: codes.TOO_LARGE, reason: 'larger than 64 MiB' });
    assert.throws(() => call(Buffer.alloc(0)), { code: codes.UNSUPPORTED, reason: 'empty file' });
  }
  assert.equal(photometa.supported(big), false);
  // At the limit the library loads it as it loads such a file.
  const atLimit = big.subarray(0, MAX_FILE_SIZE);
  const file = path.join(dir, 'at-limit.jpg');
  fs.writeFileSync(file, atLimit);
  assert.deepEqual(outcome(() => photometa.hasGps(atLimit)), outcome(() => photometa.hasGps(file)));
  fs.rmSync(file);

  const out = path.join(dir, 'from-data.jpg');
  const data = fs.readFileSync(jpegs.gps_only);
  photometa.strip(data, out, Level.GPS);
  assert.ok(fs.readFileSync(out).equals(photometa.strip(data, { level: Level.GPS })));
  assert.throws(() => photometa.strip(data, out, Level.GPS), { code: 'EEXIST' });
  photometa.strip(data, out, { level: Level.ALL, overwrite: true });
  assert.ok(fs.readFileSync(out).equals(photometa.strip(data, { level: Level.ALL })));
});

// Every spelling of a level the hosts and the command take, and what is refused.
const LEVEL_SPELLINGS = [
  [Level.ALL, [0, '0', 'all', 'ALL', 'All', ' all ']],
  [Level.GPS, [1, '1', 'gps', 'GPS', 'Gps']],
  [Level.GPS_DEVICE, [2, '2', 'gps-device', 'GPS-DEVICE', 'gps_device', 'Gps-Device']],
  [Level.PRIVATE, [3, '3', 'private', 'PRIVATE', 'Private']],
];
const LEVEL_REFUSED = [
  [-1, 'ERR_INVALID_ARG_VALUE'],
  [4, 'ERR_INVALID_ARG_VALUE'],
  [1.5, 'ERR_INVALID_ARG_VALUE'],
  ['gsp', 'ERR_INVALID_ARG_VALUE'],
  ['gps device', 'ERR_INVALID_ARG_VALUE'],
  ['', 'ERR_INVALID_ARG_VALUE'],
  ['1.0', 'ERR_INVALID_ARG_VALUE'],
  [null, 'ERR_INVALID_ARG_TYPE'],
  [true, 'ERR_INVALID_ARG_TYPE'],
  [[1], 'ERR_INVALID_ARG_TYPE'],
];

test('levels by name or number in any letter case; others are refused with a code before any work', () => {
  assert.deepEqual({ ...Level }, { ALL: 0, GPS: 1, GPS_DEVICE: 2, PRIVATE: 3 });
  assert.ok(Object.isFrozen(Level));
  const data = fs.readFileSync(jpegs.thumbnail_MM);
  for (const [level, spellings] of LEVEL_SPELLINGS) {
    const want = photometa.strip(data, { level });
    for (const spelling of spellings) {
      assert.ok(photometa.strip(data, { level: spelling }).equals(want), String(spelling));
      assert.ok(photometa.strip(data, null, spelling).equals(want), String(spelling));
    }
  }
  const out = path.join(dir, 'refused.jpg');
  for (const [level, code] of LEVEL_REFUSED) {
    assert.throws(() => photometa.strip(jpegs.thumbnail_MM, out, level), { code }, String(level));
    assert.throws(() => photometa.strip(data, { level }), { code }, String(level));
  }
  assert.equal(fs.existsSync(out), false);
});

test('an output is replaced only with overwrite, the input only with inPlace, and private is the default', () => {
  const d = fs.mkdtempSync(path.join(dir, 'habits-'));
  const src = path.join(d, 'photo.jpg');
  fs.copyFileSync(jpegs.thumbnail_MM, src);
  const original = fs.readFileSync(src);
  const out = path.join(d, 'out.jpg');
  fs.writeFileSync(out, 'older');

  const CASES = [
    // [call, error code or null, what out.jpg then holds, what photo.jpg then holds]
    [() => photometa.strip(src, out, 'gps'), 'EEXIST', 'older', 'original'],
    [() => photometa.strip(src, out, { level: 'gps', overwrite: false }), 'EEXIST', 'older', 'original'],
    [() => photometa.strip(src, src, 'gps'), 'EEXIST', 'older', 'original'],
    [() => photometa.strip(src), 'ERR_MISSING_ARGS', 'older', 'original'],
    [() => photometa.strip(src, null, 'gps'), 'ERR_MISSING_ARGS', 'older', 'original'],
    [() => photometa.strip(src, out, { inPlace: true }), 'ERR_INCOMPATIBLE_OPTION_PAIR', 'older', 'original'],
    [() => photometa.strip(original, { inPlace: true }), 'ERR_INCOMPATIBLE_OPTION_PAIR', 'older', 'original'],
    [() => photometa.strip(src, out, { level: 'gps', overwrite: true }), null, 'gps', 'original'],
    [() => photometa.strip(src, { inPlace: true, level: 'gps' }), null, 'gps', 'gps'],
  ];
  const gps = photometa.strip(original, { level: 'gps' });
  const holds = { older: Buffer.from('older'), original, gps };
  for (const [call, code, outHolds, srcHolds] of CASES) {
    if (code === null) call();
    else assert.throws(call, { code }, String(call));
    assert.ok(fs.readFileSync(out).equals(holds[outHolds]), `${call}: out.jpg`);
    assert.ok(fs.readFileSync(src).equals(holds[srcHolds]), `${call}: photo.jpg`);
  }
  assert.deepEqual(fs.readdirSync(d).sort(), ['out.jpg', 'photo.jpg']);

  // The default level is private, for a path and for data.
  const fresh = path.join(d, 'default.jpg');
  photometa.strip(jpegs.thumbnail_MM, fresh);
  const data = fs.readFileSync(jpegs.thumbnail_MM);
  assert.ok(fs.readFileSync(fresh).equals(photometa.strip(data, { level: Level.PRIVATE })));
  assert.ok(photometa.strip(data).equals(photometa.strip(data, { level: 'private' })));
});

test('the promise forms answer as the synchronous calls, and the two mix freely', async () => {
  const names = Object.keys(FILES);
  const reads = await Promise.all(names.map((n) => outcomeAsync(() => photometa.readAsync(FILES[n]))));
  const fromData = await Promise.all(names.map((n) => outcomeAsync(() => photometa.readAsync(fs.readFileSync(FILES[n])))));
  names.forEach((n, i) => {
    assert.deepEqual(reads[i], outcome(() => photometa.read(FILES[n])), n);
    assert.deepEqual(fromData[i], outcome(() => photometa.read(fs.readFileSync(FILES[n]))), n);
  });
  for (const n of names) {
    const file = FILES[n];
    assert.deepEqual(await outcomeAsync(() => photometa.hasGpsAsync(file)), outcome(() => photometa.hasGps(file)), n);
    assert.equal(await photometa.supportedAsync(file), photometa.supported(file), n);
    const data = fs.readFileSync(file);
    assert.deepEqual(
      await outcomeAsync(() => photometa.stripAsync(data, { level: Level.GPS })),
      outcome(() => photometa.strip(data, { level: Level.GPS })),
      n,
    );
  }
  const out = path.join(dir, 'async.jpg');
  await photometa.stripAsync(jpegs.thumbnail_MM, out, Level.GPS_DEVICE);
  await assert.rejects(photometa.stripAsync(jpegs.thumbnail_MM, out, Level.GPS_DEVICE), { code: 'EEXIST' });
  await assert.rejects(photometa.stripAsync(oddFiles.truncated, path.join(dir, 'no.jpg'), Level.GPS), { code: codes.MALFORMED });
  assert.equal(fs.existsSync(path.join(dir, 'no.jpg')), false);
  await assert.rejects(photometa.stripAsync(jpegs.thumbnail_MM), { code: 'ERR_MISSING_ARGS' });
  await assert.rejects(photometa.readAsync(path.join(dir, 'missing.jpg')), { code: 'ENOENT' });
  assert.ok(fs.readFileSync(out).equals(photometa.strip(full, { level: Level.GPS_DEVICE })));

  // Every result is the call's own: sync reads while many async ones are pending.
  const want = photometa.read(jpegs.thumbnail_MM);
  const pending = names.map((n) => outcomeAsync(() => photometa.readAsync(FILES[n])));
  for (let i = 0; i < 50; i++) assert.deepEqual(photometa.read(jpegs.thumbnail_MM), want);
  assert.deepEqual(await Promise.all(pending), reads);
});
