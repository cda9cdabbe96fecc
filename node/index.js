// Read and remove photo metadata through the photometa shared library.
//
// A thin koffi layer over the library's five C functions. The library is
// found on first use: the file named by load(path), else the copy inside this
// package (lib/libphotometa.so.1, built by the install script), else the
// system's library search (an installed library, LD_LIBRARY_PATH).
//
// Inputs: a path (string or file: URL) or the photo's content (Buffer,
// Uint8Array, ArrayBuffer), handed to the library as an anonymous memory file.
//
// Failures: a file that cannot be opened throws an Error with the file
// system's `code` (ENOENT, EACCES, EISDIR, EEXIST, ...), `errno`, `syscall`
// and `path`, as node:fs does; content the library refuses throws a
// PhotometaError with a `code` of its own, `path` and `reason`; a wrong
// argument a TypeError or RangeError with Node's ERR_INVALID_ARG_* codes.
//
// Every call comes synchronous and as a promise (readAsync, ...): the promise
// forms run the library on koffi's worker threads, so the event loop never
// waits for a file. exif_read fills one static buffer in the process, so
// readAsync calls run one after another, and read() refuses to run while one
// is pending (ERR_PHOTOMETA_BUSY). Worker threads share that buffer too:
// reads must not run in several workers at once.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const { fileURLToPath } = require('node:url');

const memory = require('./memory');
const { formatName } = require('./formats');

const LIBRARY_NAME = 'libphotometa.so.1';
const { MAX_FILE_SIZE } = memory;

const Level = Object.freeze({ ALL: 0, GPS: 1, GPS_DEVICE: 2, PRIVATE: 3 });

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
  KOFFI_NOT_FOUND: 'ERR_PHOTOMETA_KOFFI_NOT_FOUND', // the koffi package is not installed
  UNSUPPORTED: 'ERR_PHOTOMETA_UNSUPPORTED', // not a JPEG, PNG, WebP, HEIF/AVIF, GIF or JPEG XL file, empty, not a regular file
  TOO_LARGE: 'ERR_PHOTOMETA_TOO_LARGE', // over the 64 MiB the library loads
  INVALID_EXIF: 'ERR_PHOTOMETA_INVALID_EXIF',
  MALFORMED: 'ERR_PHOTOMETA_MALFORMED', // a structure the stripper cannot follow ("malformed WebP data")
  WRITE_FAILED: 'ERR_PHOTOMETA_WRITE_FAILED', // the copy failed and the file system names no cause
  LEVEL_UNSUPPORTED: 'ERR_PHOTOMETA_LEVEL_UNSUPPORTED', // a level the loaded library does not know
  BUSY: 'ERR_PHOTOMETA_BUSY', // read() while a readAsync() is pending
});

function argError(Kind, code, message) {
  const err = new Kind(message);
  err.code = code;
  return err;
}

// ---- finding the library ----------------------------------------------------

let koffi = null;
let bound = null;

function requireKoffi() {
  if (koffi === null) {
    try {
      koffi = require('koffi');
    } catch (err) {
      throw new PhotometaError(
        codes.KOFFI_NOT_FOUND,
        undefined,
        `the koffi package, which photometa calls the library through, cannot be loaded (${err.message.split('\n')[0]}); ` +
          'install it beside photometa: npm install koffi',
      );
    }
  }
  return koffi;
}

function bind(name) {
  const lib = requireKoffi().load(name);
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

// A koffi function's asynchronous form as a promise: the call runs on a
// worker thread.
function later(fn, ...args) {
  return new Promise((resolve, reject) => {
    fn.async(...args, (err, result) => (err ? reject(err) : resolve(result)));
  });
}

function search() {
  requireKoffi(); // a missing koffi is said as such, not as a missing library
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
      'Reinstall the package (its install builds the library with cmake and g++), or call load(path).',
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
  const name = pathString(cPath(file));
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

// ---- paths, data and levels ------------------------------------------------

// The bytes of a path as the C side takes them, NUL-terminated.
function cPath(file, name = 'path') {
  if (file instanceof URL) file = fileURLToPath(file);
  if (typeof file !== 'string') {
    throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', `The "${name}" argument must be a string or a file: URL`);
  }
  if (file.includes('\0')) {
    // A C string would end at the NUL and name another file.
    throw argError(TypeError, 'ERR_INVALID_ARG_VALUE', `The "${name}" argument must not contain null bytes`);
  }
  return Buffer.from(`${file}\0`, 'utf8');
}

// The path without its NUL, as node:fs takes it.
function fsPath(raw) {
  return raw.subarray(0, raw.length - 1);
}

function pathString(raw) {
  return fsPath(raw).toString();
}

// A photo's content, checked as the library checks a file's size.
function contentOf(data) {
  const bytes = memory.bytesOf(data);
  if (bytes.byteLength > MAX_FILE_SIZE) throw new PhotometaError(codes.TOO_LARGE, undefined, 'larger than 64 MiB');
  if (bytes.byteLength === 0) throw new PhotometaError(codes.UNSUPPORTED, undefined, 'empty file');
  return bytes;
}

// Runs `fn` with the /proc path of a memory file holding `data`; the file is
// gone when `fn` (or the promise it returns) settles.
function withData(data, fn) {
  const fd = memory.memoryFileWith(requireKoffi(), contentOf(data));
  let result;
  try {
    result = fn(memory.procPath(fd));
  } catch (err) {
    fs.closeSync(fd);
    throw err;
  }
  if (result instanceof Promise) return result.finally(() => fs.closeSync(fd));
  fs.closeSync(fd);
  return result;
}

const LEVEL_NAMES = Object.keys(Level).map((k) => k.toLowerCase().replace(/_/g, '-'));

function toLevel(level) {
  if (level === undefined) return Level.PRIVATE;
  if (typeof level === 'string') {
    const text = level.trim();
    if (/^[0-9]+$/.test(text) && Object.values(Level).includes(Number(text))) return Number(text);
    const key = text.toUpperCase().replace(/-/g, '_');
    if (Object.hasOwn(Level, key)) return Level[key];
  } else if (typeof level === 'number') {
    if (Number.isInteger(level) && Object.values(Level).includes(level)) return level;
  } else {
    throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', `level must be a number or a string, not ${typeof level}`);
  }
  throw argError(RangeError, 'ERR_INVALID_ARG_VALUE', `level must be one of ${LEVEL_NAMES.join(', ')} (0-3), not ${String(level)}`);
}

function isOptions(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) && !(value instanceof URL) && !memory.isData(value);
}

// strip(input, output, level | options) and strip(input, options): the
// output, the level and the flags.
function stripArgs(input, output, options) {
  if (isOptions(output) && options === undefined) [output, options] = [undefined, output];
  const opts = isOptions(options) ? options : { level: options };
  const level = toLevel(opts.level);
  const overwrite = opts.overwrite === true;
  const inPlace = opts.inPlace === true;
  const hasOutput = output !== undefined && output !== null;
  const data = memory.isData(input);
  if (inPlace && hasOutput) {
    throw argError(TypeError, 'ERR_INCOMPATIBLE_OPTION_PAIR', 'strip takes an output or { inPlace: true }, not both');
  }
  if (inPlace && data) {
    throw argError(TypeError, 'ERR_INCOMPATIBLE_OPTION_PAIR', 'a photo given as data has no place to replace: leave inPlace out to get a Buffer back');
  }
  if (!data && !inPlace && !hasOutput) {
    throw argError(TypeError, 'ERR_MISSING_ARGS', 'strip needs an output, or { inPlace: true } to replace the file');
  }
  return { data, level, overwrite, inPlace, srcRaw: data ? null : cPath(input, 'input'), dstRaw: hasOutput ? cPath(output, 'output') : null };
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

// What the library reads and strips, as the messages name it.
const NOT_SUPPORTED = 'not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file';
function malformed(srcRaw, srcPath) {
  return new PhotometaError(codes.MALFORMED, srcPath, `malformed ${formatName(srcRaw) || 'image'} data`);
}

// Why the library refuses a whole source at `level`, or null when the write
// is to blame: dry runs into /dev/null tell a file the stripper cannot follow,
// and a level the library does not know, from a failed write. These run on
// worker threads; refusalNow below is the same, synchronous.
async function refusalLater(lib, srcRaw, srcPath, level) {
  const call = later;
  if ((await call(lib.supported, srcRaw)) !== 1) return new PhotometaError(codes.UNSUPPORTED, srcPath, NOT_SUPPORTED);
  if ((await call(lib.strip, srcRaw, DEV_NULL, level)) === 0) return null;
  if (level !== Level.ALL && (await call(lib.strip, srcRaw, DEV_NULL, Level.ALL)) === 0) {
    return new PhotometaError(codes.LEVEL_UNSUPPORTED, srcPath, `level ${LEVEL_NAMES[level]} is not known to library ${lib.version()}`);
  }
  return malformed(srcRaw, srcPath);
}

const DEV_NULL = Buffer.from('/dev/null\0');

function refusalNow(lib, srcRaw, srcPath, level) {
  if (lib.supported(srcRaw) !== 1) return new PhotometaError(codes.UNSUPPORTED, srcPath, NOT_SUPPORTED);
  if (lib.strip(srcRaw, DEV_NULL, level) === 0) return null;
  if (level !== Level.ALL && lib.strip(srcRaw, DEV_NULL, Level.ALL) === 0) {
    return new PhotometaError(codes.LEVEL_UNSUPPORTED, srcPath, `level ${LEVEL_NAMES[level]} is not known to library ${lib.version()}`);
  }
  return malformed(srcRaw, srcPath);
}

// Creates `dst` empty, failing with EEXIST when anything is there; its stat.
function createNew(dstRaw) {
  const fd = fs.openSync(fsPath(dstRaw), fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL, 0o666);
  try {
    return fs.fstatSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// As createNew; a source that cannot be loaded is named before the output.
function createNewFor(a) {
  try {
    return createNew(a.dstRaw);
  } catch (err) {
    if (err.code === 'EEXIST') throw err;
    throw loadProblem(a.srcRaw, pathString(a.srcRaw)) ?? err;
  }
}

function removeIfOurs(dstRaw, made) {
  try {
    const st = fs.lstatSync(fsPath(dstRaw));
    if (st.dev === made.dev && st.ino === made.ino) fs.unlinkSync(fsPath(dstRaw));
  } catch {
    // gone already, or never ours
  }
}

function writeNew(dstRaw, content, overwrite) {
  fs.writeFileSync(fsPath(dstRaw), content, { flag: overwrite ? 'w' : 'wx' });
}

// ---- the calls --------------------------------------------------------------

// The library's version text, e.g. "1.0.0".
function version() {
  return library().version();
}

// Whether the file starts with the signature of a format the library reads
// and strips: JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL (false also when it cannot be
// opened: this call never throws for a file).
function supported(file) {
  if (memory.isData(file)) {
    const bytes = memory.bytesOf(file);
    if (bytes.byteLength === 0 || bytes.byteLength > MAX_FILE_SIZE) return false;
    return withData(bytes, (raw) => library().supported(raw) === 1);
  }
  return library().supported(cPath(file)) === 1;
}

async function supportedAsync(file) {
  if (memory.isData(file)) {
    const bytes = memory.bytesOf(file);
    if (bytes.byteLength === 0 || bytes.byteLength > MAX_FILE_SIZE) return false;
    return withData(bytes, async (raw) => (await later(library().supported, raw)) === 1);
  }
  return (await later(library().supported, cPath(file))) === 1;
}

function gpsAnswer(result, raw, isDataInput) {
  if (result >= 0) return result === 1;
  if (isDataInput) throw new PhotometaError(codes.UNSUPPORTED, undefined, NOT_SUPPORTED);
  const filePath = pathString(raw);
  throw loadProblem(raw, filePath) ?? new PhotometaError(codes.UNSUPPORTED, filePath, NOT_SUPPORTED);
}

// Whether the EXIF data of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file points to GPS
// data (false also for a photo without usable EXIF data).
function hasGps(file) {
  if (memory.isData(file)) return withData(file, (raw) => gpsAnswer(library().hasGps(raw), raw, true));
  const raw = cPath(file);
  return gpsAnswer(library().hasGps(raw), raw, false);
}

async function hasGpsAsync(file) {
  if (memory.isData(file)) return withData(file, async (raw) => gpsAnswer(await later(library().hasGps, raw), raw, true));
  const raw = cPath(file);
  return gpsAnswer(await later(library().hasGps, raw), raw, false);
}

const READ_ERRORS = {
  'not a JPEG file': codes.UNSUPPORTED,
  'invalid EXIF data': codes.INVALID_EXIF,
};

function summary(text, raw, isDataInput) {
  const doc = JSON.parse(text);
  if (typeof doc.error !== 'string') return doc;
  const filePath = isDataInput ? undefined : pathString(raw);
  if (doc.error === 'cannot open file') {
    throw (filePath !== undefined && loadProblem(raw, filePath)) || new PhotometaError(codes.UNSUPPORTED, filePath, 'cannot be read');
  }
  const code = READ_ERRORS[doc.error] ?? codes.UNSUPPORTED;
  throw new PhotometaError(code, filePath, doc.error === 'not a JPEG file' ? NOT_SUPPORTED : doc.error);
}

// readAsync calls, one after another: the library has one result buffer.
let readQueue = Promise.resolve();
let readsPending = 0;

function readNow(raw) {
  if (readsPending > 0) {
    throw new PhotometaError(codes.BUSY, undefined, 'read() cannot run while a readAsync() is pending (the library has one result buffer): await it, or use readAsync');
  }
  return library().read(raw);
}

function readLater(raw) {
  const lib = library();
  readsPending += 1;
  const text = readQueue.then(() => later(lib.read, raw));
  readQueue = text.then(
    () => undefined,
    () => undefined,
  );
  return text.finally(() => {
    readsPending -= 1;
  });
}

// The EXIF summary of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file as a plain object
// ({} without EXIF data).
function read(file) {
  if (memory.isData(file)) return withData(file, (raw) => summary(readNow(raw), raw, true));
  const raw = cPath(file);
  return summary(readNow(raw), raw, false);
}

async function readAsync(file) {
  if (memory.isData(file)) return withData(file, async (raw) => summary(await readLater(raw), raw, true));
  const raw = cPath(file);
  return summary(await readLater(raw), raw, false);
}

// Strips data into a memory file; the copy as a Buffer.
function stripDataNow(data, level) {
  const lib = library();
  return withData(data, (src) => {
    const out = memory.memoryFile(requireKoffi(), 'photometa-output');
    try {
      if (lib.strip(src, memory.procPath(out), level) === 0) return memory.contentOf(out);
      throw refusalNow(lib, src, undefined, level) ?? new PhotometaError(codes.WRITE_FAILED, undefined, 'writing the copy failed');
    } finally {
      fs.closeSync(out);
    }
  });
}

function stripDataLater(data, level) {
  const lib = library();
  return withData(data, async (src) => {
    const out = memory.memoryFile(requireKoffi(), 'photometa-output');
    try {
      if ((await later(lib.strip, src, memory.procPath(out), level)) === 0) return memory.contentOf(out);
      throw (await refusalLater(lib, src, undefined, level)) ?? new PhotometaError(codes.WRITE_FAILED, undefined, 'writing the copy failed');
    } finally {
      fs.closeSync(out);
    }
  });
}

function writeFailure(a, srcPath) {
  return writeProblem(a.srcRaw, srcPath, a.dstRaw, a.dstRaw === null ? null : pathString(a.dstRaw));
}

// Write a copy of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file without its metadata, at `level` (default
// private): strip(input, output, level | { level, overwrite }) writes to
// output, replacing an existing one only with overwrite; strip(input,
// { inPlace: true }) replaces the file, only when the strip succeeds;
// strip(data) returns the stripped copy as a Buffer.
function strip(input, output, options) {
  const a = stripArgs(input, output, options);
  if (a.data && a.dstRaw === null) return stripDataNow(input, a.level);
  if (a.data) {
    writeNew(a.dstRaw, stripDataNow(input, a.level), a.overwrite);
    return undefined;
  }
  const lib = library();
  const made = a.dstRaw !== null && !a.overwrite ? createNewFor(a) : null;
  if (lib.strip(a.srcRaw, a.dstRaw ?? a.srcRaw, a.level) === 0) return undefined;
  if (made) removeIfOurs(a.dstRaw, made);
  const srcPath = pathString(a.srcRaw);
  const problem = loadProblem(a.srcRaw, srcPath);
  if (problem) throw problem;
  throw refusalNow(lib, a.srcRaw, srcPath, a.level) ?? writeFailure(a, srcPath);
}

async function stripAsync(input, output, options) {
  const a = stripArgs(input, output, options);
  if (a.data && a.dstRaw === null) return stripDataLater(input, a.level);
  if (a.data) {
    const copy = await stripDataLater(input, a.level);
    await fs.promises.writeFile(fsPath(a.dstRaw), copy, { flag: a.overwrite ? 'w' : 'wx' });
    return undefined;
  }
  const lib = library();
  const made = a.dstRaw !== null && !a.overwrite ? createNewFor(a) : null;
  if ((await later(lib.strip, a.srcRaw, a.dstRaw ?? a.srcRaw, a.level)) === 0) return undefined;
  if (made) removeIfOurs(a.dstRaw, made);
  const srcPath = pathString(a.srcRaw);
  const problem = loadProblem(a.srcRaw, srcPath);
  if (problem) throw problem;
  throw (await refusalLater(lib, a.srcRaw, srcPath, a.level)) ?? writeFailure(a, srcPath);
}

module.exports = {
  Level,
  MAX_FILE_SIZE,
  PhotometaError,
  codes,
  hasGps,
  hasGpsAsync,
  libraryPath,
  load,
  read,
  readAsync,
  strip,
  stripAsync,
  supported,
  supportedAsync,
  version,
};
// The audit library, loaded beside this one on first use.
module.exports.audit = (file) => require('./audit').audit(file);
module.exports.auditAsync = (file) => require('./audit').auditAsync(file);
// For audit.js: the same paths, data and worker calls as the calls above.
Object.defineProperty(module.exports, 'internal', {
  value: Object.freeze({ cPath, pathString, withData, later, isData: memory.isData }),
});
