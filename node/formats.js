// The image formats told apart by their first bytes, for the messages that
// name them.
'use strict';

const fs = require('node:fs');

const HEIF_BRANDS = ['heic', 'heix', 'hevc', 'hevx', 'heim', 'heis', 'mif1', 'msf1'];

// The format named by the first bytes of the file at `raw` (a path with its
// terminating NUL, as the library takes it): "JPEG", "PNG", "WebP", "HEIF",
// "AVIF", "GIF", "JPEG XL", or "" when unknown or unreadable.
function formatName(raw) {
  let head;
  try {
    const fd = fs.openSync(raw.subarray(0, raw.length - 1), fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    try {
      head = Buffer.alloc(32);
      head = head.subarray(0, fs.readSync(fd, head, 0, 32, 0));
    } finally {
      fs.closeSync(fd);
    }
  } catch {
    return '';
  }
  const text = (from, to) => head.subarray(from, to).toString('latin1');
  if (head[0] === 0xff && head[1] === 0xd8) return 'JPEG';
  if (text(0, 8) === '\x89PNG\r\n\x1a\n') return 'PNG';
  if (text(0, 4) === 'RIFF' && text(8, 12) === 'WEBP') return 'WebP';
  if (text(0, 6) === 'GIF87a' || text(0, 6) === 'GIF89a') return 'GIF';
  if (head[0] === 0xff && head[1] === 0x0a) return 'JPEG XL';
  if (text(0, 12) === '\0\0\0\x0cJXL \r\n\x87\n') return 'JPEG XL';
  const box = head.length >= 4 ? head.readUInt32BE(0) : 0;
  if (head.length >= 16 && text(4, 8) === 'ftyp' && box >= 16) {
    // The major brand, then the compatible ones inside the box and the head.
    const end = Math.min(box, head.length);
    const brands = [text(8, 12)];
    for (let at = 16; at + 4 <= end; at += 4) brands.push(text(at, at + 4));
    if (brands.some((b) => b === 'avif' || b === 'avis')) return 'AVIF';
    if (brands.some((b) => HEIF_BRANDS.includes(b))) return 'HEIF';
  }
  return '';
}

module.exports = { formatName };
