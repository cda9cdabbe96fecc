// What the test files share: the package under test, photos made at test time
// by the Python suite's fixture code (Pillow, ImageMagick, exiftool), and the
// oracles exiftool and djpeg.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after } = require('node:test');

const photometa = require('..');

// Full paths: /usr/local/bin may hold stand-ins that only mimic these tools
// (the build names the Python it found).
const PYTHON = process.env.PHOTOMETA_PYTHON || '/usr/bin/python3';
const EXIFTOOL = '/usr/bin/exiftool';
const DJPEG = '/usr/bin/djpeg';

const PACKAGE_DIR = path.resolve(__dirname, '..');
const SOURCE_DIR = path.resolve(process.env.PHOTOMETA_SOURCE_DIR || path.join(PACKAGE_DIR, '..'));

// The build names the library it has just built; otherwise the package finds one.
if (process.env.PHOTOMETA_TEST_LIBRARY) photometa.load(process.env.PHOTOMETA_TEST_LIBRARY);

function run(cmd, args, options = {}) {
  const res = spawnSync(cmd, args, { maxBuffer: 1 << 28, ...options });
  if (res.error) throw res.error;
  return res;
}

function runOk(cmd, args, options = {}) {
  const res = run(cmd, args, { encoding: 'utf8', ...options });
  if (res.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed (${res.status}):\n${res.stdout}\n${res.stderr}`);
  return res.stdout;
}

// A temporary directory of this test file, removed when its tests end.
function tempDir(name = 'photometa-node-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), name));
  after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const MAKE_PHOTOS = `
import json, sys
from pathlib import Path
import photos
photos.require_tools()
root = Path(sys.argv[1])
(root / "jpeg").mkdir(); (root / "png").mkdir()
jpegs = photos.make_jpegs(root / "jpeg")
pngs = photos.make_pngs(root / "png")
print(json.dumps({"jpegs": {k: str(v) for k, v in jpegs.items()}, "pngs": {k: str(v) for k, v in pngs.items()}}))
`;

// Every JPEG and PNG case of the Python suite, made in `dir`.
function makePhotos(dir) {
  const env = { ...process.env, PYTHONPATH: path.join(SOURCE_DIR, 'python', 'tests'), PYTHONDONTWRITEBYTECODE: '1' };
  return JSON.parse(runOk(PYTHON, ['-c', MAKE_PHOTOS, dir], { env }));
}

// exiftool's numeric view of each file, keyed "Family0:Family1:Tag", every
// occurrence kept; what only describes the file on disk is left out.
function exiftoolTags(paths) {
  const out = runOk(EXIFTOOL, ['-j', '-n', '-a', '-b', '-G0:1', ...paths]);
  const byFile = new Map();
  for (const doc of JSON.parse(out)) {
    const tags = {};
    for (const [key, value] of Object.entries(doc)) {
      if (/^(SourceFile|(File:)?System:.*|ExifTool:ExifToolVersion)$/.test(key)) continue;
      tags[key] = value;
    }
    byFile.set(doc.SourceFile, tags);
  }
  return byFile;
}

// The chunk types exiftool walks in a PNG, in file order.
function pngChunks(file) {
  const out = runOk(EXIFTOOL, ['-v1', file]);
  return [...out.matchAll(/^PNG (\w{4}) /gm)].map((m) => m[1]);
}

// Decoded pixels (PNM) and whatever djpeg warned about.
function djpeg(file) {
  const res = run(DJPEG, ['-pnm', file]);
  return { pixels: res.stdout, warnings: res.stderr.toString() + (res.status === 0 ? '' : ` (exit ${res.status})`) };
}

module.exports = { photometa, PACKAGE_DIR, SOURCE_DIR, run, runOk, tempDir, makePhotos, exiftoolTags, pngChunks, djpeg };
