// Read and remove photo metadata through the photometa shared library.
//
// A thin koffi layer over the library's five C functions. The library is
// found on first use: the file named by load(path), else the copy inside this
// package (lib/libphotometa.so.1, built by the install script), else the
// system's library search (an installed library, LD_LIBRARY_PATH).
//
// Failures: a file that cannot be opened throws an Error with the file
// system's `code` (ENOENT, EACCES, EISDIR, ...), `errno`, `syscall` and
// `path`, as node:fs does; content the library refuses throws a
// PhotometaError with a `code` of its own, `path` and `reason`. The library
// itself answers only "failed": the cause is found afterwards by asking the
// file system about the path, as the photometa command does.
//
// Every call is synchronous. exif_read fills one static buffer in the process
// and read() copies it into a JavaScript string before returning, so calls
// from one thread's event loop never interleave. Worker threads share that
// buffer: read() must not run in several workers at once.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const { fileURLToPath } = require('node:url');

const LIBRARY_NAME = 'libphotometa.so.1';
const MAX_FILE_SIZE = 64 * 1024 * 1024;

const Level = Object.freeze({ ALL: 0, GPS: 1, GPS_DEVICE: 2 });

class PhotometaError extends Error {
  constructor(code, filePath, reason) {
    super(filePath === undefined ? reason : `${reason}: '${filePath}'`);
    this.name = 'PhotometaError';
    this.code = code;
    if (filePath !== undefined) this.path = filePath;
    this.reason = reason;
  }
}

// The codes of PhotometaError, one for each kind of refusal.
const codes = Object.freeze({
  LIBRARY_NOT_FOUND: 'ERR_PHOTOMETA_LIBRARY_NOT_FOUND',
  UNSUPPORTED: 'ERR_PHOTOMETA_UNSUPPORTED', // not a JPEG (or PNG for strip), empty, not a regular file
  TOO_LARGE: 'ERR_PHOTOMETA_TOO_LARGE', // over the 64 MiB the library loads
  INVALID_EXIF: 'ERR_PHOTOMETA_INVALID_EXIF',
  MALFORMED: 'ERR_PHOTOMETA_MALFORMED', // a JPEG segment the stripper cannot follow
  WRITE_FAILED: 'ERR_PHOTOMETA_WRITE_FAILED', // the copy failed and the file system names no cause
});

// ---- finding the library ----------------------------------------------------

let koffi = null;
let bound = null;

function bind(name) {
  koffi ??= require('koffi');
  const lib = koffi.load(name);
  try {
    return {
      name,
      version: lib.func('const char *exif_version(void)'),
      supported: lib.func('int exif_supported(const char *path)'),
      hasGps: lib.func('int exif_has_gps(const char *path)'),
      // koffi decodes the returned text into a string: the copy is taken
      // before the call returns, while no other read can overwrite it.
      read: lib.func('const char *exif_read(const char *path)'),
      strip: lib.func('int exif_strip(const char *in_path, const char *out_path, int level)'),
    };
  } catch (err) {
    throw new PhotometaError(codes.LIBRARY_NOT_FOUND, undefined, `${name} is not the photometa library: ${err.message}`);
  }
}

function search() {
  const tried = [];
  const inside = path.join(__dirname, 'lib', LIBRARY_NAME);
  if (fs.existsSync(inside)) {
    try {
      return bind(inside);
    } catch (err) {
      tried.push(`${inside} (${err.message})`);
    }
  } else {
    tried.push(`${inside} (absent)`);
  }
  try {
    return bind(LIBRARY_NAME);
  } catch (err) {
    tried.push(`the system's library search for ${LIBRARY_NAME} (${err.message})`);
  }
  throw new PhotometaError(
    codes.LIBRARY_NOT_FOUND,
    undefined,
    `cannot find the photometa shared library; searched: ${tried.join('; ')}. ` +
      'Reinstall the package with cmake and g++ present, or call load(path).',
  );
}

function library() {
  bound ??= search();
  return bound;
}

// Load the library from `file` (replacing one loaded before), or search again
// as first use does; returns the path or name it was loaded from.
function load(file) {
  bound = file === undefined ? search() : bindNamed(file);
  return bound.name;
}

function bindNamed(file) {
  const name = typeof file === 'string' ? file : pathString(file);
  try {
    return bind(name);
  } catch (err) {
    if (err instanceof PhotometaError) throw err;
    throw new PhotometaError(codes.LIBRARY_NOT_FOUND, undefined, `cannot load the photometa library '${name}': ${err.message}`);
  }
}

function libraryPath() {
  return library().name;
}

// ---- paths and levels -------------------------------------------------------

// The bytes of a path as the C side takes them, NUL-terminated.
function cPath(file, name = 'path') {
  if (file instanceof URL) file = fileURLToPath(file);
  let bytes;
  if (typeof file === 'string') bytes = Buffer.from(file, 'utf8');
  else if (Buffer.isBuffer(file)) bytes = file;
  else if (file instanceof Uint8Array) bytes = Buffer.from(file.buffer, file.byteOffset, file.byteLength);
  else throw new TypeError(`The "${name}" argument must be a string, Buffer or URL`);
  if (bytes.includes(0)) {
    // A C string would end at the NUL and name another file.
    throw new TypeError(`The "${name}" argument must not contain null bytes`);
  }
  return Buffer.concat([bytes, Buffer.from([0])]);
}

// The path without its NUL, as node:fs takes it.
function fsPath(raw) {
  return raw.subarray(0, raw.length - 1);
}

function pathString(file) {
  if (file instanceof URL) return fileURLToPath(file);
  return typeof file === 'string' ? file : Buffer.from(file).toString();
}

function toLevel(level) {
  if (level === undefined) return Level.ALL;
  if (typeof level === 'string') {
    const key = level.trim().toUpperCase().replace(/-/g, '_');
    if (Object.hasOwn(Level, key)) return Level[key];
  } else if (Number.isInteger(level) && Object.values(Level).includes(level)) {
    return level;
  }
  throw new RangeError(`level must be one of ${Object.keys(Level).join(', ')} (0, 1, 2), not ${String(level)}`);
}

// ---- why a call failed ------------------------------------------------------

// An Error shaped as node:fs makes them.
function systemError(code, syscall, filePath) {
  const errno = -(require('node:os').constants.errno[code] ?? 0);
  const entry = util.getSystemErrorMap().get(errno);
  const err = new Error(`${code}: ${entry ? entry[1] : 'system error'}, ${syscall} '${filePath}'`);
  return Object.assign(err, { errno, code, syscall, path: filePath });
}

// Why the library cannot load the file, or null when nothing is seen wrong.
function loadProblem(raw, filePath) {
  let st;
  try {
    st = fs.statSync(fsPath(raw));
  } catch (err) {
    return systemError(err.code, 'stat', filePath);
  }
  if (st.isDirectory()) return systemError('EISDIR', 'open', filePath);
  if (!st.isFile()) return new PhotometaError(codes.UNSUPPORTED, filePath, 'not a regular file');
  try {
    // O_NONBLOCK: a FIFO swapped in since the stat must not hang the call.
    fs.closeSync(fs.openSync(fsPath(raw), fs.constants.O_RDONLY | fs.constants.O_NONBLOCK));
  } catch (err) {
    return systemError(err.code, 'open', filePath);
  }
  if (st.size === 0) return new PhotometaError(codes.UNSUPPORTED, filePath, 'empty file');
  if (st.size > MAX_FILE_SIZE) return new PhotometaError(codes.TOO_LARGE, filePath, 'larger than 64 MiB');
  return null;
}

function accessible(file, mode) {
  try {
    fs.accessSync(file, mode);
    return true;
  } catch {
    return false;
  }
}

// Why a strip whose source is whole could not write its copy.
function writeProblem(srcRaw, srcPath, dstRaw, dstPath) {
  if (dstRaw === null) {
    // In place: a temporary copy is written beside the file, then renamed over it.
    const directory = path.dirname(path.resolve(fsPath(srcRaw).toString()));
    if (!accessible(directory, fs.constants.W_OK)) return systemError('EACCES', 'open', directory);
    return new PhotometaError(codes.WRITE_FAILED, srcPath, 'replacing the file failed');
  }
  const dst = fsPath(dstRaw);
  const directory = path.dirname(path.resolve(dst.toString()));
  let dirStat;
  try {
    dirStat = fs.statSync(directory);
  } catch (err) {
    return systemError(err.code, 'open', dstPath);
  }
  if (!dirStat.isDirectory()) return systemError('ENOTDIR', 'open', dstPath);
  let target = null;
  try {
    target = fs.statSync(dst);
  } catch (err) {
    if (err.code !== 'ENOENT') return systemError(err.code, 'open', dstPath);
  }
  if (target?.isDirectory()) return systemError('EISDIR', 'open', dstPath);
  if (target === null && !accessible(directory, fs.constants.W_OK)) return systemError('EACCES', 'open', dstPath);
  if (target !== null && !accessible(dst, fs.constants.W_OK)) return systemError('EACCES', 'open', dstPath);
  if (target?.isFile() && fs.statfsSync && fs.statfsSync(dst).bavail === 0) {
    return systemError('ENOSPC', 'write', dstPath);
  }
  return new PhotometaError(codes.WRITE_FAILED, dstPath, 'writing the copy failed');
}

// ---- the calls --------------------------------------------------------------

// The library's version text, e.g. "1.0.0".
function version() {
  return library().version();
}

// Whether the file starts with a JPEG or PNG signature (false also when it
// cannot be opened: this call never throws for a file).
function supported(file) {
  return library().supported(cPath(file)) === 1;
}

// Whether a JPEG's EXIF data points to GPS data (false also for a JPEG
// without usable EXIF data).
function hasGps(file) {
  const raw = cPath(file);
  const result = library().hasGps(raw);
  if (result < 0) {
    const filePath = pathString(file);
    throw loadProblem(raw, filePath) ?? new PhotometaError(codes.UNSUPPORTED, filePath, 'not a JPEG file');
  }
  return result === 1;
}

const READ_ERRORS = {
  'not a JPEG file': codes.UNSUPPORTED,
  'invalid EXIF data': codes.INVALID_EXIF,
};

// The EXIF summary of a JPEG as a plain object ({} without EXIF data).
function read(file) {
  const raw = cPath(file);
  const doc = JSON.parse(library().read(raw));
  if (typeof doc.error === 'string') {
    const filePath = pathString(file);
    if (doc.error === 'cannot open file') {
      throw loadProblem(raw, filePath) ?? new PhotometaError(codes.UNSUPPORTED, filePath, 'cannot be read');
    }
    throw new PhotometaError(READ_ERRORS[doc.error] ?? codes.UNSUPPORTED, filePath, doc.error);
  }
  return doc;
}

// Write a copy of a JPEG or PNG without its metadata at `level`; with no
// output (undefined or null) the file is replaced in place, and only when the
// strip succeeds.
function strip(input, output, level) {
  const chosen = toLevel(level);
  const srcRaw = cPath(input, 'input');
  const dstRaw = output === undefined || output === null ? null : cPath(output, 'output');
  const lib = library();
  if (lib.strip(srcRaw, dstRaw ?? srcRaw, chosen) === 0) return;
  const srcPath = pathString(input);
  const problem = loadProblem(srcRaw, srcPath);
  if (problem) throw problem;
  if (lib.supported(srcRaw) !== 1) throw new PhotometaError(codes.UNSUPPORTED, srcPath, 'not a JPEG or PNG file');
  // A dry run tells a JPEG the stripper cannot follow from a failed write
  // (the PNG stripper fails only on its output).
  if (lib.hasGps(srcRaw) >= 0 && lib.strip(srcRaw, cPath('/dev/null'), chosen) !== 0) {
    throw new PhotometaError(codes.MALFORMED, srcPath, 'malformed JPEG data');
  }
  throw writeProblem(srcRaw, srcPath, dstRaw, dstRaw === null ? null : pathString(output));
}

module.exports = {
  Level,
  MAX_FILE_SIZE,
  PhotometaError,
  codes,
  hasGps,
  libraryPath,
  load,
  read,
  strip,
  supported,
  version,
};
module.exports.audit = (file) => require('./audit').audit(file); // the audit library, loaded beside this one on first use
