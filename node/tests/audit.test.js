// audit() against the command's `audit --json` on the same photos.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');

const { photometa, SOURCE_DIR, run, tempDir, makePhotos } = require('./support');

const COMMAND = process.env.PHOTOMETA_TEST_COMMAND;
const SAMPLES = ['sample.jpg', 'sample.png'].map((f) => path.join(SOURCE_DIR, 'examples', f));
const dir = tempDir();

test('the findings equal the command\'s on every photo', { skip: COMMAND ? false : 'no photometa command built' }, () => {
  const { jpegs, pngs } = makePhotos(dir);
  for (const file of [...SAMPLES, ...Object.values(jpegs), ...Object.values(pngs)]) {
    const res = run(COMMAND, ['audit', '--json', file], { encoding: 'utf8' });
    assert.equal(res.status, 0, res.stderr);
    const document = JSON.parse(res.stdout);
    assert.equal(document.file, file);
    assert.deepEqual(photometa.audit(file), document.findings, file);
  }
});

test('records, paths of every kind, and refusals', () => {
  const findings = photometa.audit(SAMPLES[0]);
  assert.ok(findings.every((f) => Object.keys(f).sort().join() === 'category,name,source,value'));
  assert.ok(findings.some((f) => f.source === 'EXIF GPS' && f.name === 'GPSLatitudeRef' && f.value === 'N'));
  assert.deepEqual(photometa.audit(new URL(`file://${SAMPLES[0]}`)), findings);

  const empty = path.join(dir, 'empty.jpg');
  fs.writeFileSync(empty, '');
  const text = path.join(dir, 'notes.txt');
  fs.writeFileSync(text, 'not a photo');
  const cases = [
    [path.join(dir, 'missing.jpg'), { code: 'ENOENT' }],
    [dir, { code: 'EISDIR' }],
    [empty, { code: photometa.codes.UNSUPPORTED, reason: 'empty file' }],
    [text, { code: photometa.codes.UNSUPPORTED, reason: 'not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file' }],
  ];
  for (const [file, expected] of cases) {
    assert.throws(() => photometa.audit(file), { ...expected, path: file }, file);
  }
  assert.throws(() => photometa.audit('bad\0name.jpg'), TypeError);
});

test('content in memory, and the promise form', async () => {
  const findings = photometa.audit(SAMPLES[0]);
  const data = fs.readFileSync(SAMPLES[0]);
  assert.deepEqual(photometa.audit(data), findings);
  assert.deepEqual(photometa.audit(new Uint8Array(data)), findings);
  assert.deepEqual(await photometa.auditAsync(data), findings);
  assert.deepEqual(await photometa.auditAsync(SAMPLES[0]), findings);
  await assert.rejects(photometa.auditAsync(path.join(dir, 'missing.jpg')), { code: 'ENOENT' });
});

test('content refused is never in the message', async () => {
  const upload = Buffer.from('secret GPS 35.658581\0 more');
  for (const call of [photometa.audit, photometa.read, photometa.hasGps, photometa.strip]) {
    assert.throws(() => call(upload), (err) => err.code === photometa.codes.UNSUPPORTED && err.path === undefined && !err.message.includes('secret'));
  }
  for (const call of [photometa.auditAsync, photometa.readAsync, photometa.hasGpsAsync, photometa.stripAsync]) {
    await assert.rejects(call(upload), (err) => err.code === photometa.codes.UNSUPPORTED && !err.message.includes('secret'));
  }
});

test('worker threads audit at once', async () => {
  const expected = SAMPLES.map((f) => photometa.audit(f));
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const p = require(workerData.pkg);
    if (workerData.lib) p.load(workerData.lib);
    const first = JSON.stringify(p.audit(workerData.file));
    let same = true;
    for (let i = 0; i < 100; i++) same = same && JSON.stringify(p.audit(workerData.file)) === first;
    parentPort.postMessage({ first, same });`;
  const results = await Promise.all([0, 1, 2, 3, 4, 5].map((i) => new Promise((resolve, reject) => {
    const w = new Worker(code, {
      eval: true,
      workerData: { pkg: path.resolve(__dirname, '..'), lib: process.env.PHOTOMETA_TEST_LIBRARY, file: SAMPLES[i % 2] },
    });
    w.once('message', (m) => resolve({ i, ...m }));
    w.once('error', reject);
  })));
  for (const { i, first, same } of results) {
    assert.ok(same, `worker ${i}`);
    assert.deepEqual(JSON.parse(first), expected[i % 2]);
  }
});

test('the host library is loaded beside the library', () => {
  const beside = fs.realpathSync(photometa.libraryPath());
  assert.equal(path.dirname(fs.realpathSync(photometa.hostLibraryPath())), path.dirname(beside));
});
