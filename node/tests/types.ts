// Compiled (never run) by the declarations test: uses of the package that must
// type-check, and misuses that must not.
import * as photometa from '..';
import { Level, PhotometaError, codes, type Summary, type LevelLike } from '..';

const summary: Summary = photometa.read('photo.jpg');
const latitude: number | undefined = summary.gps_lat;
const make: string | undefined = summary.make;
const answers: boolean = photometa.hasGps(Buffer.from('photo.jpg')) && photometa.supported(new URL('file:///p.jpg'));
const version: string = photometa.version();
const where: string = photometa.libraryPath() + photometa.load('/opt/lib/libphotometa.so.1') + photometa.load();
const limit: number = photometa.MAX_FILE_SIZE;

photometa.strip('photo.jpg', 'public.jpg', Level.GPS);
photometa.strip('photo.jpg', null, 'gps-device');
photometa.strip(new Uint8Array([0x61]), undefined, 2);
photometa.strip('photo.jpg');
const level: Level = Level.GPS_DEVICE;
const named: LevelLike = 'GPS_DEVICE';

try {
  photometa.read('photo.jpg');
} catch (err) {
  if (err instanceof PhotometaError) {
    const code: 'ERR_PHOTOMETA_UNSUPPORTED' | 'ERR_PHOTOMETA_TOO_LARGE' | 'ERR_PHOTOMETA_INVALID_EXIF' |
      'ERR_PHOTOMETA_MALFORMED' | 'ERR_PHOTOMETA_WRITE_FAILED' | 'ERR_PHOTOMETA_LIBRARY_NOT_FOUND' = err.code;
    const reason: string = err.reason;
    const file: string | undefined = err.path;
    const same: boolean = err.code === codes.MALFORMED;
  }
}

const findings: photometa.Finding[] = photometa.audit('photo.jpg');
const located: boolean = findings.some((f) => f.category === 'location' && f.source.startsWith('EXIF'));
// @ts-expect-error categories are the five names
const category: photometa.Finding['category'] = 'place';

// @ts-expect-error a level outside Level
photometa.strip('photo.jpg', 'public.jpg', 3);
// @ts-expect-error a summary has no such field
summary.gps_latitude;
// @ts-expect-error paths are strings, bytes or URLs
photometa.read(42);
// @ts-expect-error Level is read-only
Level.GPS = 5;

export { latitude, make, answers, version, where, limit, level, named, located, category };
