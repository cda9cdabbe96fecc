// read(), hasGps() and strip() on real photos, checked against exiftool and djpeg.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { photometa, tempDir, makePhotos, exiftoolTags, pngChunks, djpeg } = require('./support');

const { Level } = photometa;
const dir = tempDir();
const { jpegs, pngs } = makePhotos(dir);
const sourceTags = exiftoolTags(Object.values(jpegs));

const TEXT_FIELDS = {
  make: 'EXIF:IFD0:Make',
  model: 'EXIF:IFD0:Model',
  datetime: 'EXIF:IFD0:ModifyDate',
  software: 'EXIF:IFD0:Software',
};
const NUMBER_FIELDS = {
  orientation: 'EXIF:IFD0:Orientation',
  width: 'EXIF:ExifIFD:ExifImageWidth',
  height: 'EXIF:ExifIFD:ExifImageHeight',
};
// exiftool's signed values, with the precision the library prints them in.
const GPS_FIELDS = {
  gps_lat: ['Composite:GPSLatitude', 0.5e-6],
  gps_lon: ['Composite:GPSLongitude', 0.5e-6],
  gps_alt: ['Composite:GPSAltitude', 0.05],
};
const DEVICE_TAGS = new Set(['EXIF:IFD0:Make', 'EXIF:IFD0:Model', 'EXIF:IFD0:Software']);

// A text as the library's 128-byte field keeps it: 127 bytes at most, trailing
// spaces and NULs trimmed, a cut sequence replaced.
function libraryText(value) {
  let raw = Buffer.from(String(value), 'utf8').subarray(0, 127);
  let end = raw.length;
  while (end > 0 && (raw[end - 1] === 0x20 || raw[end - 1] === 0)) end--;
  raw = raw.subarray(0, end);
  return new TextDecoder('utf-8').decode(raw);
}

function expectedRead(tags) {
  const doc = {};
  for (const [field, key] of Object.entries(TEXT_FIELDS)) {
    if (key in tags) {
      const text = libraryText(tags[key]);
      if (text) doc[field] = text;
    }
  }
  for (const [field, key] of Object.entries(NUMBER_FIELDS)) if (key in tags) doc[field] = tags[key];
  const hasPosition = 'EXIF:GPS:GPSLatitude' in tags && 'EXIF:GPS:GPSLongitude' in tags;
  for (const [field, [key]] of Object.entries(GPS_FIELDS)) {
    if (key in tags && (hasPosition || field === 'gps_alt')) doc[field] = tags[key];
  }
  return doc;
}

function assertSameSummary(got, want, name) {
  assert.deepEqual(Object.keys(got).sort(), Object.keys(want).sort(), name);
  for (const [field, value] of Object.entries(want)) {
    if (field in GPS_FIELDS) assert.ok(Math.abs(got[field] - value) <= GPS_FIELDS[field][1] + 1e-9, `${name} ${field}`);
    else assert.equal(got[field], value, `${name} ${field}`);
  }
}

test('read() and hasGps() agree with exiftool on every JPEG case', () => {
  assert.ok(Object.keys(jpegs).length > 20);
  for (const [name, file] of Object.entries(jpegs)) {
    const tags = sourceTags.get(file);
    const summary = photometa.read(file);
    assert.equal(Object.getPrototypeOf(summary), Object.prototype);
    assertSameSummary(summary, expectedRead(tags), name);
    assert.equal(photometa.hasGps(file), Object.keys(tags).some((k) => k.startsWith('EXIF:GPS:')), name);
    assert.equal(photometa.supported(file), true);
  }
  assert.deepEqual(photometa.read(jpegs.no_exif), {});
});

test('a result is a copy: a later read does not change it', () => {
  const first = photometa.read(jpegs.texts);
  const snapshot = JSON.stringify(first);
  photometa.read(jpegs.gps_only);
  photometa.read(jpegs.no_exif);
  assert.equal(JSON.stringify(first), snapshot);
  assert.equal(first.model, 'Ünïcode Ω 写真');
});

// Whether exiftool's tag is one that `level` removes.
function removedBy(level, key) {
  const family0 = key.split(':', 1)[0];
  if (level === Level.ALL) return family0 === 'EXIF' || family0 === 'MakerNotes' || key === 'File:ExifByteOrder';
  if (key.split(':').at(-1).startsWith('GPS')) return true;
  // Without Make, exiftool no longer knows how to decode the maker notes.
  return level === Level.GPS_DEVICE && (DEVICE_TAGS.has(key) || family0 === 'MakerNotes');
}

// The levels that remove listed EXIF data; level private, which keeps only
// what shows the photo, has its own checks.
const EXIF_LEVELS = Object.entries(Level).filter(([name]) => name !== 'PRIVATE');

const withoutComposite = (tags) => Object.fromEntries(Object.entries(tags).filter(([k]) => !k.startsWith('Composite:')));

test('strip() at every level agrees with exiftool and keeps the pixels', () => {
  const outDir = path.join(dir, 'stripped');
  fs.mkdirSync(outDir);
  const outputs = [];
  for (const [name, src] of Object.entries(jpegs)) {
    for (const [levelName, level] of EXIF_LEVELS) {
      const out = path.join(outDir, `${name}.${levelName}.jpg`);
      photometa.strip(src, out, level);
      outputs.push({ name, src, out, level });
    }
  }
  const strippedTags = exiftoolTags(outputs.map((o) => o.out));
  for (const { name, src, out, level } of outputs) {
    const before = sourceTags.get(src);
    const after = strippedTags.get(out);
    const kept = Object.fromEntries(
      Object.entries(withoutComposite(before)).filter(([k]) => !removedBy(level, k)),
    );
    assert.deepEqual(withoutComposite(after), kept, `${name} at level ${level}`);
    const decoded = djpeg(out);
    assert.equal(decoded.warnings, '', name);
    assert.ok(decoded.pixels.length > 0 && decoded.pixels.equals(djpeg(src).pixels), name);
    assert.equal(photometa.hasGps(out), false);
  }
});

test('strip() of a PNG drops its text and EXIF chunks at every level', () => {
  const metadata = new Set(['tEXt', 'iTXt', 'zTXt', 'eXIf']);
  for (const [name, src] of Object.entries(pngs)) {
    const outs = EXIF_LEVELS.map(([levelName, level]) => {
      const out = path.join(dir, `${name}.${levelName}.png`);
      photometa.strip(src, out, level);
      return out;
    });
    const first = fs.readFileSync(outs[0]);
    for (const out of outs) assert.ok(fs.readFileSync(out).equals(first), `${name}: levels differ`);
    const chunks = pngChunks(outs[0]);
    assert.deepEqual(chunks, pngChunks(src).filter((c) => !metadata.has(c)), name);
    assert.ok(chunks.includes('IDAT'));
  }
});

test('an in-place strip replaces the file once; a second changes nothing', () => {
  const target = path.join(dir, 'in-place.jpg');
  fs.copyFileSync(jpegs.thumbnail_MM, target);
  fs.chmodSync(target, 0o640);
  const original = fs.readFileSync(target);
  photometa.strip(target, { inPlace: true, level: 'gps_device' });
  const once = fs.readFileSync(target);
  assert.ok(!once.equals(original));
  assert.equal(fs.statSync(target).mode & 0o777, 0o640);
  photometa.strip(target, { inPlace: true, level: Level.GPS_DEVICE });
  assert.ok(fs.readFileSync(target).equals(once));
  const summary = photometa.read(target);
  assert.ok(!('make' in summary) && !('gps_lat' in summary) && 'datetime' in summary);
});
