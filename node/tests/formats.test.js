// WebP and HEIF through the package: supported, read and hasGps, strip at
// every level by path and as bytes in, bytes out, the formats named where
// the library refuses, and the audit's findings. The photos are encoded here by cwebp and
// heif-enc, with a GPS position and a make written by exiftool.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { photometa, tempDir, runOk } = require('./support');

const { codes } = photometa;
const EXIFTOOL = '/usr/bin/exiftool';
const dir = tempDir();
const base = path.join(dir, 'base.png');
runOk('/usr/bin/convert', ['-size', '16x16', 'gradient:red-blue', `PNG24:${base}`]);
const photos = { 'photo.webp': path.join(dir, 'photo.webp'), 'photo.heic': path.join(dir, 'photo.heic') };
runOk('/usr/bin/cwebp', ['-quiet', base, '-o', photos['photo.webp']]);
runOk('/usr/bin/heif-enc', ['-q', '50', base, '-o', photos['photo.heic']]);
runOk(EXIFTOOL, ['-q', '-overwrite_original', '-GPSLatitude=35.5', '-GPSLatitudeRef=N', '-GPSLongitude=139.7',
  '-GPSLongitudeRef=E', '-Make=Canon', ...Object.values(photos)]);
const FORMATS = { 'photo.webp': 'WebP', 'photo.heic': 'HEIF' };

function leftByExiftool(file) {
  const [doc] = JSON.parse(runOk(EXIFTOOL, ['-j', '-n', '-GPS:all', '-Make', file]));
  delete doc.SourceFile;
  delete doc.GPSVersionID;
  return doc;
}

test('supported, read and hasGps take each format by path and by bytes', async () => {
  for (const file of Object.values(photos)) {
    for (const source of [file, fs.readFileSync(file)]) {
      assert.equal(photometa.supported(source), true, file);
      assert.equal(await photometa.hasGpsAsync(source), true, file);
      const summary = photometa.read(source);
      assert.deepEqual([summary.make, summary.gps_lat, summary.gps_lon], ['Canon', 35.5, 139.7], file);
    }
  }
});

test('strip at every level: paths and bytes alike, no GPS left, the make only at gps', async () => {
  for (const [name, file] of Object.entries(photos)) {
    for (const level of ['all', 'gps', 'gps-device', 'private']) {
      const dst = path.join(dir, `${level}-${name}`);
      photometa.strip(file, dst, level);
      const copy = fs.readFileSync(dst);
      assert.deepEqual(photometa.strip(fs.readFileSync(file), { level }), copy, `${name} ${level}`);
      assert.deepEqual(await photometa.stripAsync(fs.readFileSync(file), { level }), copy, `${name} ${level}`);
      const left = leftByExiftool(dst);
      assert.ok(!Object.keys(left).some((k) => k.startsWith('GPS')), `${name} ${level}: ${JSON.stringify(left)}`);
      assert.equal('Make' in left, level === 'gps', `${name} ${level}`);
    }
  }
});

test('a malformed file is named by its format', async () => {
  for (const [name, cut] of [['photo.webp', 40], ['photo.heic', 400]]) {
    const broken = fs.readFileSync(photos[name]).subarray(0, cut);
    const file = path.join(dir, `broken-${name}`);
    fs.writeFileSync(file, broken);
    const refused = { code: codes.MALFORMED, reason: `malformed ${FORMATS[name]} data` };
    assert.throws(() => photometa.strip(file, path.join(dir, 'out'), 'gps'), refused);
    await assert.rejects(photometa.stripAsync(broken), refused);
    assert.equal(fs.existsSync(path.join(dir, 'out')), false);
  }
});

test('refusals name the formats the library takes', () => {
  const tif = path.join(dir, 'x.tif');
  fs.writeFileSync(tif, Buffer.concat([Buffer.from('II*\0\x08\0\0\0', 'latin1'), Buffer.alloc(8)]));
  assert.equal(photometa.supported(tif), false);
  const refused = { code: codes.UNSUPPORTED, reason: 'not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file' };
  assert.throws(() => photometa.read(tif), refused);
  assert.throws(() => photometa.hasGps(tif), refused);
  assert.throws(() => photometa.strip(tif, path.join(dir, 'out')), refused);
});

test('a GIF has no EXIF and is stripped of its comment', () => {
  const gif = path.join(dir, 'x.gif');
  const image = Buffer.from('GIF89a\x01\0\x01\0\0\0\0', 'latin1');
  fs.writeFileSync(gif, Buffer.concat([image, Buffer.from('!\xfe\x02hi\0;', 'latin1')]));
  assert.equal(photometa.supported(gif), true);
  assert.deepEqual(photometa.read(gif), {});
  assert.equal(photometa.hasGps(gif), false);
  photometa.strip(gif, path.join(dir, 'out.gif'));
  assert.deepEqual(fs.readFileSync(path.join(dir, 'out.gif')), Buffer.concat([image, Buffer.from(';')]));
});

test('the audit finds the GPS position and the make in each format, by path and as data', async () => {
  for (const [name, file] of Object.entries(photos)) {
    const findings = photometa.audit(file);
    assert.ok(findings.some((f) => f.category === 'location' && f.name === 'GPSLatitude'), name);
    assert.ok(findings.some((f) => f.category === 'device' && f.name === 'Make' && f.value === 'Canon'), name);
    assert.deepEqual(await photometa.auditAsync(fs.readFileSync(file)), findings, name);
    assert.equal(photometa.formatName(file), FORMATS[name]);
    // Stripped at private, nothing is left to tell.
    assert.deepEqual(photometa.audit(photometa.strip(fs.readFileSync(file))), [], name);
  }
});
