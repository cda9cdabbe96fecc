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

// The bytes of a path as the C side takes them, NUL-terminated.
function cPath(file) {
  if (file instanceof URL) file = require('node:url').fileURLToPath(file);
  let bytes;
  if (typeof file === 'string') bytes = Buffer.from(file, 'utf8');
  else if (Buffer.isBuffer(file)) bytes = file;
  else if (file instanceof Uint8Array) bytes = Buffer.from(file.buffer, file.byteOffset, file.byteLength);
  else throw new TypeError('The "path" argument must be a string, Buffer or URL');
  if (bytes.includes(0)) throw new TypeError('The "path" argument must not contain null bytes');
  return Buffer.concat([bytes, Buffer.from([0])]);
}

function systemError(code, filePath) {
  const errno = -(require('node:os').constants.errno[code] ?? 0);
  const entry = util.getSystemErrorMap().get(errno);
  const err = new Error(`${code}: ${entry ? entry[1] : 'system error'}, open '${filePath}'`);
  return Object.assign(err, { errno, code, syscall: 'open', path: filePath });
}

function failure(index, raw, filePath, reason) {
  const { PhotometaError, codes } = index;
  if (reason === 'is a directory') return systemError('EISDIR', filePath);
  if (reason === 'no such file' || reason === 'permission denied') {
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

// The findings of a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file, as `photometa audit --json` lists them:
// objects with category ("location", "device", "time", "image" or "text"),
// source, name and value, grouped by category, each group in file order; []
// when nothing was found. Metadata that cannot be read is a finding whose
// value starts with "unreadable:", never an error. Throws a system error when
// the file cannot be opened, a PhotometaError (UNSUPPORTED, TOO_LARGE) when it
// is neither JPEG nor PNG, empty, or over 64 MiB; for a WebP, HEIF or AVIF
// file, which the audit does not read yet, the reason says so ("the audit does
// not read WebP yet").
function audit(file) {
  const index = require('./index');
  const raw = cPath(file);
  const document = JSON.parse(auditLibrary(index).audit(raw));
  if (document.error !== undefined) {
    const filePath = file instanceof URL ? require('node:url').fileURLToPath(file)
      : typeof file === 'string' ? file : Buffer.from(file).toString();
    throw failure(index, raw, filePath, document.error);
  }
  return document.findings;
}

function auditLibraryPath() {
  return auditLibrary(require('./index')).name;
}

module.exports = { audit, auditLibraryPath };
