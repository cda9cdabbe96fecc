// Photos held in memory, handed to the library as anonymous memory files:
// memfd_create gives a file with no name in any directory, which the library
// opens as /proc/self/fd/N and which vanishes with its last descriptor.
'use strict';

const fs = require('node:fs');

const MAX_FILE_SIZE = 64 * 1024 * 1024;
const MFD_CLOEXEC = 1;

let memfdCreate = null;

function bindMemfd(koffi) {
  if (memfdCreate === null) {
    const libc = koffi.load('libc.so.6');
    memfdCreate = libc.func('int memfd_create(const char *name, unsigned int flags)');
  }
  return memfdCreate;
}

// Whether `value` is a photo's content rather than a path.
function isData(value) {
  return value instanceof Uint8Array || value instanceof ArrayBuffer;
}

function bytesOf(value) {
  return value instanceof ArrayBuffer ? new Uint8Array(value) : value;
}

// A memory file named `name`; its descriptor, closed by the caller.
function memoryFile(koffi, name) {
  const fd = bindMemfd(koffi)(name, MFD_CLOEXEC);
  if (fd < 0) {
    const err = new Error(`memfd_create failed (errno ${koffi.errno()})`);
    err.code = 'ERR_PHOTOMETA_MEMORY_FILE';
    throw err;
  }
  return fd;
}

// A memory file holding `bytes`; the caller checks the size first.
function memoryFileWith(koffi, bytes) {
  const fd = memoryFile(koffi, 'photometa-input');
  try {
    for (let written = 0; written < bytes.byteLength; ) {
      written += fs.writeSync(fd, bytes, written, bytes.byteLength - written);
    }
    return fd;
  } catch (err) {
    fs.closeSync(fd);
    throw err;
  }
}

// The whole content of a memory file, as a Buffer.
function contentOf(fd) {
  const size = fs.fstatSync(fd).size;
  const out = Buffer.allocUnsafe(size);
  let offset = 0;
  while (offset < size) {
    const n = fs.readSync(fd, out, offset, size - offset, offset);
    if (n === 0) break;
    offset += n;
  }
  return out.subarray(0, offset);
}

function procPath(fd) {
  return Buffer.from(`/proc/self/fd/${fd}\0`);
}

module.exports = { MAX_FILE_SIZE, isData, bytesOf, memoryFile, memoryFileWith, contentOf, procPath };
