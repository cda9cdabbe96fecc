// Read and remove photo metadata through the photometa shared libraries.
//
// A thin koffi layer over the library's C functions. The library is found on
// first use: the file named by load(path), else the copy inside this package
// (lib/libphotometa.so.1, built by the install script), else the system's
// library search (an installed library, LD_LIBRARY_PATH); the host library
// (libphotometa_host.so.1), whose calls say why they failed, is loaded from
// beside it.
//
// Inputs: a path (string or file: URL) or the photo's content (Buffer,
// Uint8Array, ArrayBuffer), handed to the library in memory.
//
// Failures: every call of the host library returns a status, and each status
// has its error: a file that cannot be opened throws an Error with the file
// system's `code` (ENOENT, EACCES, EISDIR, EEXIST, ...), `errno`, `syscall`
// and `path`, as node:fs does; content the library refuses throws a
// PhotometaError with a `code` of its own, `path`, `reason` and `status`; a
// wrong argument a TypeError or RangeError with Node's ERR_INVALID_ARG_*
// codes. A message never holds the photo's content.
//
// Every call comes synchronous and as a promise (readAsync, ...): the promise
// forms run the library on koffi's worker threads, so the event loop never
// waits for a file. Every result lives in memory of its own call, so the two
// forms mix freely, in any number of worker threads too.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const { fileURLToPath } = require('node:url');

const LIBRARY_NAME = 'libphotometa.so.1';
const HOST_LIBRARY_NAME = 'libphotometa_host.so.1';
// The most the library loads of one file.
const MAX_FILE_SIZE = 64 * 1024 * 1024;

const Level = Object.freeze({ ALL: 0, GPS: 1, GPS_DEVICE: 2, PRIVATE: 3 });

// What a call of the host library did, as its C header numbers it.
const Status = Object.freeze({
  OK: 0,
  NOT_FOUND: 1,
  PERMISSION_DENIED: 2,
  IS_DIRECTORY: 3,
  NOT_REGULAR_FILE: 4,
  EMPTY_FILE: 5,
  TOO_LARGE: 6,
  UNSUPPORTED_FORMAT: 7,
  DAMAGED: 8,
  UNPROVED: 9,
  EXISTS: 10,
  INVALID_ARGUMENT: 11,
  OUT_OF_MEMORY: 12,
  IO_ERROR: 13,
  NO_SPACE: 14,
  TOO_MANY_OPEN_FILES: 15,
  CHANGED: 16,
});

class PhotometaError extends Error {
  constructor(code, filePath, reason, status) {
    super(filePath === undefined ? reason : `${reason}: '${filePath}'`);
    this.name = 'PhotometaError';
    this.code = code;
    if (filePath !== undefined) this.path = filePath;
    this.reason = reason;
    if (status !== undefined) this.status = status;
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
  UNPROVED: 'ERR_PHOTOMETA_UNPROVED', // level private: the copy held more than it keeps, so none was left
  WRITE_FAILED: 'ERR_PHOTOMETA_WRITE_FAILED', // a read or write the system failed, naming no cause
  LEVEL_UNSUPPORTED: 'ERR_PHOTOMETA_LEVEL_UNSUPPORTED', // a level the loaded library does not know
  CHANGED: 'ERR_PHOTOMETA_CHANGED', // the file changed while it was read
  OUT_OF_MEMORY: 'ERR_PHOTOMETA_OUT_OF_MEMORY',
});

function argError(Kind, code, message) {
  const err = new Kind(message);
  err.code = code;
  return err;
}

// ---- finding the library ----------------------------------------------------

let koffi = null;
let bound = null;

// A package linked from a checkout (npm install <checkout>/node) resolves
// from the checkout, so koffi is also looked for where the application is.
function findKoffi() {
  try {
    return require('koffi');
  } catch (err) {
    const paths = [require.main?.path, process.cwd()].filter((p) => typeof p === 'string');
    try {
      return require(require.resolve('koffi', { paths }));
    } catch {
      throw err;
    }
  }
}

function requireKoffi() {
  if (koffi === null) {
    try {
      koffi = findKoffi();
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
    return { name, version: lib.func('const char *exif_version(void)'), host: null };
  } catch (err) {
    throw new PhotometaError(codes.LIBRARY_NOT_FOUND, undefined, `${name} is not the photometa library: ${err.message}`);
  }
}

function bindHost(name) {
  const lib = requireKoffi().load(name);
  const fn = (signature) => lib.func(signature);
  return {
    name,
    statusText: fn('const char *photometa_status_text(int status)'),
    formatOf: fn('int photometa_format_of(const char *path, _Out_ int *format)'),
    formatOfBytes: fn('int photometa_format_of_bytes(const void *data, size_t size, _Out_ int *format)'),
    formatName: fn('const char *photometa_format_name(int format)'),
    formatSupported: fn('int photometa_format_supported(int format)'),
    hasGps: fn('int photometa_has_gps(const char *path, _Out_ int *has_gps)'),
    hasGpsBytes: fn('int photometa_has_gps_bytes(const void *data, size_t size, _Out_ int *has_gps)'),
    read: fn('int photometa_read(const char *path, _Out_ void **json)'),
    readBytes: fn('int photometa_read_bytes(const void *data, size_t size, _Out_ void **json)'),
    strip: fn('int photometa_strip(const char *in_path, const char *out_path, int level, unsigned int flags)'),
    stripBytes: fn('int photometa_strip_bytes(const void *data, size_t size, int level, _Out_ void **out, _Out_ size_t *out_size)'),
    audit: fn('int photometa_audit(const char *path, _Out_ void **json)'),
    auditBytes: fn('int photometa_audit_bytes(const void *data, size_t size, const char *name, _Out_ void **json)'),
    free: fn('void photometa_free(void *p)'),
  };
}

// The host library beside the loaded library, else the system's.
function host() {
  const lib = library();
  if (lib.host !== null) return lib.host;
  const candidates = [];
  if (path.dirname(lib.name) !== '.') {
    let real = lib.name;
    try {
      real = fs.realpathSync(lib.name);
    } catch {}
    candidates.push(path.join(path.dirname(real), HOST_LIBRARY_NAME), path.join(path.dirname(lib.name), HOST_LIBRARY_NAME));
  }
  candidates.push(HOST_LIBRARY_NAME);
  const tried = [];
  for (const name of new Set(candidates)) {
    try {
      lib.host = bindHost(name);
      return lib.host;
    } catch (err) {
      tried.push(`${name} (${err.message})`);
    }
  }
  throw new PhotometaError(codes.LIBRARY_NOT_FOUND, undefined, `cannot find the photometa host library; searched: ${tried.join('; ')}`);
}

function hostLibraryPath() {
  return host().name;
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

// Whether `value` is a photo's content rather than a path.
function isData(value) {
  return value instanceof Uint8Array || value instanceof ArrayBuffer;
}

function bytesOf(value) {
  return value instanceof ArrayBuffer ? new Uint8Array(value) : value;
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
  return value !== null && typeof value === 'object' && !Array.isArray(value) && !(value instanceof URL) && !isData(value);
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
  const data = isData(input);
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

// ---- a status into its error ------------------------------------------------

// An Error shaped as node:fs makes them.
function systemError(code, syscall, filePath) {
  const errno = -(require('node:os').constants.errno[code] ?? 0);
  const entry = util.getSystemErrorMap().get(errno);
  const err = new Error(`${code}: ${entry ? entry[1] : 'system error'}, ${syscall} '${filePath}'`);
  return Object.assign(err, { errno, code, syscall, path: filePath });
}

// The statuses a file system names, as node:fs codes them.
const SYSTEM_CODES = {
  [Status.NOT_FOUND]: 'ENOENT',
  [Status.PERMISSION_DENIED]: 'EACCES',
  [Status.IS_DIRECTORY]: 'EISDIR',
  [Status.EXISTS]: 'EEXIST',
  [Status.NO_SPACE]: 'ENOSPC',
  [Status.TOO_MANY_OPEN_FILES]: 'EMFILE',
};
const CONTENT_CODES = {
  [Status.NOT_REGULAR_FILE]: codes.UNSUPPORTED,
  [Status.EMPTY_FILE]: codes.UNSUPPORTED,
  [Status.UNSUPPORTED_FORMAT]: codes.UNSUPPORTED,
  [Status.TOO_LARGE]: codes.TOO_LARGE,
  [Status.DAMAGED]: codes.MALFORMED,
  [Status.UNPROVED]: codes.UNPROVED,
  [Status.IO_ERROR]: codes.WRITE_FAILED,
  [Status.CHANGED]: codes.CHANGED,
  [Status.OUT_OF_MEMORY]: codes.OUT_OF_MEMORY,
};

// The error of a failed call's status; filePath undefined for content.
function statusError(status, filePath, { damaged = codes.MALFORMED, reason } = {}) {
  if (SYSTEM_CODES[status] !== undefined && filePath !== undefined) {
    return Object.assign(systemError(SYSTEM_CODES[status], 'open', filePath), { status });
  }
  const code = status === Status.DAMAGED ? damaged : CONTENT_CODES[status] ?? codes.UNSUPPORTED;
  return new PhotometaError(code, filePath, reason ?? host().statusText(status), status);
}

// ---- running a call now or on a worker thread --------------------------------

// A koffi function's asynchronous form as a promise: the call runs on a
// worker thread.
function later(fn, ...args) {
  return new Promise((resolve, reject) => {
    fn.async(...args, (err, result) => (err ? reject(err) : resolve(result)));
  });
}

// Calls fn now or later and hands its result to then(): the sync and async
// forms of every call share one body.
function run(async, fn, args, then) {
  if (!async) return then(fn(...args));
  return later(fn, ...args).then(then);
}

// The text the library allocated, given back to it.
function takeText(pointer) {
  try {
    return requireKoffi().decode(pointer, 'char', -1);
  } finally {
    host().free(pointer);
  }
}

function takeBytes(pointer, size) {
  try {
    return Buffer.from(new Uint8Array(requireKoffi().view(pointer, size)));
  } finally {
    host().free(pointer);
  }
}

// A path or content, as the two forms of each host call take it.
function sourceOf(file) {
  if (isData(file)) return { data: bytesOf(file), raw: null, filePath: undefined };
  const raw = cPath(file);
  return { data: null, raw, filePath: pathString(raw) };
}

// "malformed WebP data": a structure the stripper refused, named by its format.
function damagedReason(src) {
  const lib = host();
  const found = [0];
  const status = src.data ? lib.formatOfBytes(src.data, src.data.byteLength, found) : lib.formatOf(src.raw, found);
  const name = status === Status.OK ? lib.formatName(found[0]) : '';
  return `malformed ${name || 'image'} data`;
}

// ---- the calls --------------------------------------------------------------

// The library's version text, e.g. "1.1.0".
function version() {
  return library().version();
}

function formatCall(async, file, then) {
  const lib = host();
  const src = sourceOf(file);
  const found = [0];
  const args = src.data ? [src.data, src.data.byteLength, found] : [src.raw, found];
  return run(async, src.data ? lib.formatOfBytes : lib.formatOf, args, (status) => then(status, found[0], src));
}

// The format of a file or content by its first bytes: "JPEG", "PNG", "WebP",
// "HEIF", "AVIF", "GIF", "JPEG XL", or one the library refuses ("TIFF"); ""
// for none. Throws a system error when the file cannot be opened.
function formatNameOf(async, file) {
  return formatCall(async, file, (status, found, src) => {
    if (status !== Status.OK) throw statusError(status, src.filePath);
    return host().formatName(found);
  });
}
const formatName = (file) => formatNameOf(false, file);
const formatNameAsync = async (file) => formatNameOf(true, file);

// Whether the file starts with the signature of a format the library reads
// and strips: JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL (false also when it cannot be
// opened: this call never throws for a file).
function supportedOf(async, file) {
  if (isData(file)) {
    const bytes = bytesOf(file);
    if (bytes.byteLength === 0 || bytes.byteLength > MAX_FILE_SIZE) return async ? Promise.resolve(false) : false;
  }
  return formatCall(async, file, (status, found) => status === Status.OK && host().formatSupported(found) === 1);
}
const supported = (file) => supportedOf(false, file);
const supportedAsync = async (file) => supportedOf(true, file);

// Whether the EXIF data of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file points to GPS
// data (false also for a photo without usable EXIF data).
function hasGpsOf(async, file) {
  const lib = host();
  const src = sourceOf(file);
  const answer = [0];
  const args = src.data ? [src.data, src.data.byteLength, answer] : [src.raw, answer];
  return run(async, src.data ? lib.hasGpsBytes : lib.hasGps, args, (status) => {
    if (status !== Status.OK) throw statusError(status, src.filePath);
    return answer[0] === 1;
  });
}
const hasGps = (file) => hasGpsOf(false, file);
const hasGpsAsync = async (file) => hasGpsOf(true, file);

// A call that gives a JSON document the library allocated.
function documentOf(async, file, pathFn, bytesFn, extra, onError) {
  const src = sourceOf(file);
  const out = [null];
  const args = src.data ? [src.data, src.data.byteLength, ...extra, out] : [src.raw, out];
  return run(async, src.data ? bytesFn : pathFn, args, (status) => {
    if (status !== Status.OK) throw onError(status, src.filePath);
    return JSON.parse(takeText(out[0]));
  });
}

// The EXIF summary of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file as a plain object
// ({} without EXIF data).
function readOf(async, file) {
  const lib = host();
  return documentOf(async, file, lib.read, lib.readBytes, [], (status, filePath) =>
    statusError(status, filePath, { damaged: codes.INVALID_EXIF, reason: status === Status.DAMAGED ? 'invalid EXIF data' : undefined }));
}
const read = (file) => readOf(false, file);
const readAsync = async (file) => readOf(true, file);

// The findings of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file (a path or the photo's
// content), as `photometa audit --json` lists them: objects with category
// ("location", "device", "time", "image" or "text"), source, name and value,
// grouped by category, each group in file order; [] when nothing was found.
// Metadata that cannot be read is a finding whose value starts with
// "unreadable:", never an error.
function auditOf(async, file) {
  const lib = host();
  const findings = (doc) => doc.findings;
  const result = documentOf(async, file, lib.audit, lib.auditBytes, [''], (status, filePath) => statusError(status, filePath));
  return async ? result.then(findings) : findings(result);
}
const audit = (file) => auditOf(false, file);
const auditAsync = async (file) => auditOf(true, file);

const NEW_FILE = 1; // write only where no file exists yet

function stripFailure(a, src, status) {
  if (status === Status.DAMAGED) return statusError(status, src.filePath, { reason: damagedReason(src) });
  if (status === Status.INVALID_ARGUMENT) {
    return new PhotometaError(codes.LEVEL_UNSUPPORTED, src.filePath, `level ${LEVEL_NAMES[a.level]} is not known to library ${version()}`, status);
  }
  if (src.data) return statusError(status, undefined);
  // A status the source and the copy can both cause names the source only
  // when the source gives it alone.
  let blameSource = a.dstRaw === null || (CONTENT_CODES[status] !== undefined && status !== Status.IO_ERROR);
  if (!blameSource && [Status.NOT_FOUND, Status.PERMISSION_DENIED, Status.IS_DIRECTORY].includes(status)) {
    blameSource = host().formatOf(src.raw, [0]) === status;
  }
  return statusError(status, blameSource ? src.filePath : pathString(a.dstRaw));
}

// Write a copy of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file without its metadata, at `level` (default
// private): strip(input, output, level | { level, overwrite }) writes to
// output, replacing an existing one only with overwrite; strip(input,
// { inPlace: true }) replaces the file, only when the strip succeeds;
// strip(data) returns the stripped copy as a Buffer.
function stripOf(async, input, output, options) {
  const a = stripArgs(input, output, options);
  const lib = host();
  const src = sourceOf(input);
  if (src.data) {
    const out = [null];
    const size = [0];
    const copy = run(async, lib.stripBytes, [src.data, src.data.byteLength, a.level, out, size], (status) => {
      if (status !== Status.OK) throw stripFailure(a, src, status);
      return takeBytes(out[0], Number(size[0]));
    });
    if (a.dstRaw === null) return copy;
    const flag = a.overwrite ? 'w' : 'wx';
    if (!async) return void fs.writeFileSync(fsPath(a.dstRaw), copy, { flag });
    return copy.then((bytes) => fs.promises.writeFile(fsPath(a.dstRaw), bytes, { flag })).then(() => undefined);
  }
  const flags = a.dstRaw === null || a.overwrite ? 0 : NEW_FILE;
  return run(async, lib.strip, [src.raw, a.dstRaw ?? src.raw, a.level, flags], (status) => {
    if (status !== Status.OK) throw stripFailure(a, src, status);
    return undefined;
  });
}
const strip = (input, output, options) => stripOf(false, input, output, options);
const stripAsync = async (input, output, options) => stripOf(true, input, output, options);

module.exports = {
  Level,
  MAX_FILE_SIZE,
  PhotometaError,
  Status,
  audit,
  auditAsync,
  codes,
  formatName,
  formatNameAsync,
  hasGps,
  hasGpsAsync,
  hostLibraryPath,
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
