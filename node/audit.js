// The audit through libphotometa_audit.so.1: what in a photo can still locate
// or identify its owner.
//
//   const { audit } = require('photometa');
//   for (const f of audit('photo.jpg')) console.log(f.category, f.source, f.name, f.value);
//
// The audit library is loaded on first use from the directory the photometa
// library was loaded from (lib/ inside the package carries both), else by
// the system's library search, and again whenever load() picks another
// library. Its text lives in a buffer of the calling thread, so audit() may
// run in several worker threads at once.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');

const AUDIT_LIBRARY_NAME = 'libphotometa_audit.so.1';

let loaded = null; // { beside, name, audit }

function auditLibrary(index) {
  const beside = index.libraryPath();
  if (loaded !== null && loaded.beside === beside) return loaded;
  const candidates = [];
  if (path.dirname(beside) !== '.') {
    let real = beside;
    try {
      real = fs.realpathSync(beside);
    } catch {}
    candidates.push(path.join(path.dirname(real), AUDIT_LIBRARY_NAME), path.join(path.dirname(beside), AUDIT_LIBRARY_NAME));
  }
  candidates.push(AUDIT_LIBRARY_NAME);
  const koffi = require('koffi');
  const tried = [];
  for (const name of new Set(candidates)) {
    try {
      const lib = koffi.load(name);
      // koffi decodes the returned text into a string before the call returns.
      loaded = { beside, name, audit: lib.func('const char *exif_audit(const char *path)') };
      return loaded;
    } catch (err) {
      tried.push(`${name} (${err.message})`);
    }
  }
  throw new index.PhotometaError(
    index.codes.LIBRARY_NOT_FOUND,
    undefined,
    `cannot find the photometa audit library; searched: ${tried.join('; ')}`,
  );
}

function systemError(code, filePath) {
  const errno = -(require('node:os').constants.errno[code] ?? 0);
  const entry = util.getSystemErrorMap().get(errno);
  const err = new Error(`${code}: ${entry ? entry[1] : 'system error'}, open '${filePath}'`);
  return Object.assign(err, { errno, code, syscall: 'open', path: filePath });
}

// filePath is undefined for data: a message never holds the caller's bytes.
function failure(index, raw, filePath, reason) {
  const { PhotometaError, codes } = index;
  if (filePath !== undefined && reason === 'is a directory') return systemError('EISDIR', filePath);
  if (filePath !== undefined && (reason === 'no such file' || reason === 'permission denied')) {
    try {
      fs.closeSync(fs.openSync(raw.subarray(0, raw.length - 1), fs.constants.O_RDONLY | fs.constants.O_NONBLOCK));
    } catch (err) {
      return systemError(err.code, filePath);
    }
  }
  // "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file", "empty file", "not a regular file", ...
  const code = reason === 'larger than 64 MiB' ? codes.TOO_LARGE : codes.UNSUPPORTED;
  return new PhotometaError(code, filePath, reason);
}

function findings(index, text, raw, filePath) {
  const document = JSON.parse(text);
  if (document.error !== undefined) throw failure(index, raw, filePath, document.error);
  return document.findings;
}

// The findings of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file (a path or the photo's
// content), as `photometa audit --json` lists them: objects with category
// ("location", "device", "time", "image" or "text"), source, name and value,
// grouped by category, each group in file order; [] when nothing was found.
// Metadata that cannot be read is a finding whose value starts with
// "unreadable:", never an error. Throws a system error when the file cannot
// be opened, a PhotometaError (UNSUPPORTED, TOO_LARGE) when it is of none of
// those formats, empty, or over 64 MiB.
function audit(file) {
  const index = require('./index');
  const call = auditLibrary(index).audit;
  if (index.internal.isData(file)) return index.internal.withData(file, (raw) => findings(index, call(raw), raw, undefined));
  const raw = index.internal.cPath(file);
  return findings(index, call(raw), raw, index.internal.pathString(raw));
}

// As audit(), on a worker thread.
async function auditAsync(file) {
  const index = require('./index');
  const call = auditLibrary(index).audit;
  if (index.internal.isData(file)) {
    return index.internal.withData(file, async (raw) => findings(index, await index.internal.later(call, raw), raw, undefined));
  }
  const raw = index.internal.cPath(file);
  return findings(index, await index.internal.later(call, raw), raw, index.internal.pathString(raw));
}

function auditLibraryPath() {
  return auditLibrary(require('./index')).name;
}

module.exports = { audit, auditAsync, auditLibraryPath };
