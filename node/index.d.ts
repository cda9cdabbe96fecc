/** A file path as node:fs takes it: text, raw bytes (any file name), or a file: URL. */
export type PathLike = string | Buffer | Uint8Array | URL;

/** How much metadata strip() removes from a JPEG (a PNG loses all at every level). */
export declare const Level: Readonly<{
  /** every EXIF segment before the image data */
  ALL: 0;
  /** the GPS data and its pointer */
  GPS: 1;
  /** as GPS, and Make, Model and Software */
  GPS_DEVICE: 2;
}>;
export type Level = (typeof Level)[keyof typeof Level];
/** A level by value or by name, in either case and with "-" for "_" ("gps", "gps-device"). */
export type LevelLike = Level | keyof typeof Level | string;

/** The most the library loads of one file (64 MiB). */
export declare const MAX_FILE_SIZE: number;

/** The codes of PhotometaError. */
export declare const codes: Readonly<{
  LIBRARY_NOT_FOUND: 'ERR_PHOTOMETA_LIBRARY_NOT_FOUND';
  UNSUPPORTED: 'ERR_PHOTOMETA_UNSUPPORTED';
  TOO_LARGE: 'ERR_PHOTOMETA_TOO_LARGE';
  INVALID_EXIF: 'ERR_PHOTOMETA_INVALID_EXIF';
  MALFORMED: 'ERR_PHOTOMETA_MALFORMED';
  WRITE_FAILED: 'ERR_PHOTOMETA_WRITE_FAILED';
}>;
export type PhotometaErrorCode = (typeof codes)[keyof typeof codes];

/** Content the library refuses; a file that cannot be opened throws a system error (NodeJS.ErrnoException) instead. */
export declare class PhotometaError extends Error {
  readonly name: 'PhotometaError';
  readonly code: PhotometaErrorCode;
  /** the file, absent for LIBRARY_NOT_FOUND */
  readonly path?: string;
  /** e.g. "not a JPEG file", "invalid EXIF data", "malformed JPEG data", "larger than 64 MiB" */
  readonly reason: string;
}

/** The EXIF summary of a JPEG: each key present only when the file holds it. */
export interface Summary {
  make?: string;
  model?: string;
  datetime?: string;
  gps_lat?: number;
  gps_lon?: number;
  gps_alt?: number;
  width?: number;
  height?: number;
  orientation?: number;
  software?: string;
}

/** The library's version text, e.g. "1.0.0". */
export declare function version(): string;
/** Whether the file starts with a JPEG or PNG signature; false also when it cannot be opened. */
export declare function supported(path: PathLike): boolean;
/** Whether a JPEG's EXIF data points to GPS data. Throws for a file that cannot be loaded or is not a JPEG. */
export declare function hasGps(path: PathLike): boolean;
/**
 * The EXIF summary of a JPEG ({} without EXIF data), copied out of the library's buffer.
 * Not to be called from several worker threads at once: the library has one result buffer per process.
 */
export declare function read(path: PathLike): Summary;
/** Write a copy without metadata at `level` (default ALL); with no output the file is replaced, only on success. */
export declare function strip(input: PathLike, output?: PathLike | null, level?: LevelLike): void;
/** Load the library from `path`, or search again without it; returns where it was loaded from. */
export declare function load(path?: PathLike): string;
/** The path or name the library was loaded from (loading it if needed). */
export declare function libraryPath(): string;

/** One finding of audit(): what in the file can still locate or identify its owner. */
export interface Finding {
  category: 'location' | 'device' | 'time' | 'image' | 'text';
  /** where it is: "EXIF GPS", "XMP", "PNG tEXt", "thumbnail EXIF GPS", ... */
  source: string;
  /** the tag, property or item: "GPSLatitude", "exif:GPSLatitude", "City", ... */
  name: string;
  /** a short text, a size ("5120 bytes"), or "unreadable: <why>" */
  value: string;
}
/** The findings of a JPEG or PNG, as `photometa audit --json` lists them (through libphotometa_audit.so.1). */
export declare function audit(file: PathLike): Finding[];
