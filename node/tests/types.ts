// Compiled (never run) by the declarations test: uses of the package that must
// type-check, and misuses that must not.
import * as photometa from '..';
import { Level, PhotometaError, codes, type Summary, type LevelLike } from '..';

const summary: Summary = photometa.read('photo.jpg');
const latitude: number | undefined = summary.gps_lat;
const make: string | undefined = summary.make;
const answers: boolean = photometa.hasGps(Buffer.from([0xff, 0xd8])) && photometa.supported(new URL('file:///p.jpg'));
const version: string = photometa.version();
const where: string = photometa.libraryPath() + photometa.load('/opt/lib/libphotometa.so.1') + photometa.load();
const limit: number = photometa.MAX_FILE_SIZE;

photometa.strip('photo.jpg', 'public.jpg', Level.GPS);
photometa.strip('photo.jpg', 'public.jpg', { level: 'gps-device', overwrite: true });
photometa.strip('photo.jpg', { inPlace: true });
const copy: Buffer = photometa.strip(new Uint8Array([0x61]), undefined, 2);
const copy2: Buffer = photometa.strip(Buffer.from([0x61]), { level: 'private' });
const later: Promise<Buffer> = photometa.stripAsync(new ArrayBuffer(4));
const done: Promise<void> = photometa.stripAsync('photo.jpg', new URL('file:///public.jpg'), 'PRIVATE');
const summaryLater: Promise<photometa.Summary> = photometa.readAsync(Buffer.from([0xff]));
const gpsLater: Promise<boolean> = photometa.hasGpsAsync('photo.jpg');
const private3: Level = Level.PRIVATE;
const level: Level = Level.GPS_DEVICE;
const named: LevelLike = 'GPS_DEVICE';

try {
  photometa.read('photo.jpg');
} catch (err) {
  if (err instanceof PhotometaError) {
    const code: 'ERR_PHOTOMETA_UNSUPPORTED' | 'ERR_PHOTOMETA_TOO_LARGE' | 'ERR_PHOTOMETA_INVALID_EXIF' |
      'ERR_PHOTOMETA_MALFORMED' | 'ERR_PHOTOMETA_WRITE_FAILED' | 'ERR_PHOTOMETA_LIBRARY_NOT_FOUND' |
      'ERR_PHOTOMETA_KOFFI_NOT_FOUND' | 'ERR_PHOTOMETA_LEVEL_UNSUPPORTED' | 'ERR_PHOTOMETA_UNPROVED' |
      'ERR_PHOTOMETA_CHANGED' | 'ERR_PHOTOMETA_OUT_OF_MEMORY' = err.code;
    const status: photometa.Status | undefined = err.status;
    const damaged: boolean = err.status === photometa.Status.DAMAGED;
    const reason: string = err.reason;
    const file: string | undefined = err.path;
    const same: boolean = err.code === codes.MALFORMED;
  }
}

const findings: photometa.Finding[] = photometa.audit('photo.jpg');
const findingsLater: Promise<photometa.Finding[]> = photometa.auditAsync(Buffer.from([0xff]));
const format: string = photometa.formatName(new Uint8Array([0xff]));
const located: boolean = findings.some((f) => f.category === 'location' && f.source.startsWith('EXIF'));
// @ts-expect-error categories are the five names
const category: photometa.Finding['category'] = 'place';

// @ts-expect-error a level outside Level
photometa.strip('photo.jpg', 'public.jpg', 4);
// @ts-expect-error a path needs an output or inPlace
photometa.strip('photo.jpg');
// @ts-expect-error a summary has no such field
summary.gps_latitude;
// @ts-expect-error paths are strings or URLs, data bytes
photometa.read(42);
// @ts-expect-error Level is read-only
Level.GPS = 5;

export { latitude, make, answers, version, where, limit, level, named, copy, copy2, later, done, summaryLater, gpsLater, private3, located, category, findingsLater, format };
