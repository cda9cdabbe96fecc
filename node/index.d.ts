/** A file path: text or a file: URL. */
export type PathLike = string | URL;
/** A photo's content, handed to the library as an anonymous memory file. */
export type Data = Uint8Array | ArrayBuffer;
/** A path or a photo's content. */
export type Source = PathLike | Data;

/** How much metadata strip() removes. */
export declare const Level: Readonly<{
  /** every EXIF segment before the image data */
  ALL: 0;
  /** the GPS data and its pointer */
  GPS: 1;
  /** as GPS, and Make, Model and Software */
  GPS_DEVICE: 2;
  /** keeps only what shows the photo (the default) */
  PRIVATE: 3;
}>;
export type Level = (typeof Level)[keyof typeof Level];
/** A level by value, or by name or number as text, in any letter case and with "-" for "_" ("gps", "gps-device", "3"). */
export type LevelLike = Level | keyof typeof Level | string;

/** How strip() writes its copy. */
export interface StripOptions {
  /** default PRIVATE */
  level?: LevelLike;
  /** replace an existing output (otherwise an EEXIST error) */
  overwrite?: boolean;
  /** replace the input itself, only when the strip succeeds */
  inPlace?: boolean;
}

/** The most the library loads of one file (64 MiB). */
export declare const MAX_FILE_SIZE: number;

/** The codes of PhotometaError. */
export declare const codes: Readonly<{
  LIBRARY_NOT_FOUND: 'ERR_PHOTOMETA_LIBRARY_NOT_FOUND';
  KOFFI_NOT_FOUND: 'ERR_PHOTOMETA_KOFFI_NOT_FOUND';
  UNSUPPORTED: 'ERR_PHOTOMETA_UNSUPPORTED';
  TOO_LARGE: 'ERR_PHOTOMETA_TOO_LARGE';
  INVALID_EXIF: 'ERR_PHOTOMETA_INVALID_EXIF';
  MALFORMED: 'ERR_PHOTOMETA_MALFORMED';
  WRITE_FAILED: 'ERR_PHOTOMETA_WRITE_FAILED';
  UNPROVED: 'ERR_PHOTOMETA_UNPROVED';
  LEVEL_UNSUPPORTED: 'ERR_PHOTOMETA_LEVEL_UNSUPPORTED';
  CHANGED: 'ERR_PHOTOMETA_CHANGED';
  OUT_OF_MEMORY: 'ERR_PHOTOMETA_OUT_OF_MEMORY';
}>;

/** What a call of the host library did, as its C header numbers it. */
export declare const Status: Readonly<{
  OK: 0;
  NOT_FOUND: 1;
  PERMISSION_DENIED: 2;
  IS_DIRECTORY: 3;
  NOT_REGULAR_FILE: 4;
  EMPTY_FILE: 5;
  TOO_LARGE: 6;
  UNSUPPORTED_FORMAT: 7;
  DAMAGED: 8;
  UNPROVED: 9;
  EXISTS: 10;
  INVALID_ARGUMENT: 11;
  OUT_OF_MEMORY: 12;
  IO_ERROR: 13;
  NO_SPACE: 14;
  TOO_MANY_OPEN_FILES: 15;
  CHANGED: 16;
}>;
export type Status = (typeof Status)[keyof typeof Status];
export type PhotometaErrorCode = (typeof codes)[keyof typeof codes];

/** Content the library refuses; a file that cannot be opened throws a system error (NodeJS.ErrnoException) instead. */
export declare class PhotometaError extends Error {
  readonly name: 'PhotometaError';
  readonly code: PhotometaErrorCode;
  /** the file, absent for data and for LIBRARY_NOT_FOUND */
  readonly path?: string;
  /** e.g. "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file", "invalid EXIF data", "malformed WebP data", "larger than 64 MiB" */
  readonly reason: string;
  /** the library's status, absent for LIBRARY_NOT_FOUND and KOFFI_NOT_FOUND */
  readonly status?: Status;
}

/** The EXIF summary of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file: each key present only when the file holds it. */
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

/** The library's version text, e.g. "1.1.0". */
export declare function version(): string;
/** Whether the file or data starts with the signature of JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL; false also when it cannot be opened. */
export declare function supported(source: Source): boolean;
export declare function supportedAsync(source: Source): Promise<boolean>;
/** Whether a photo's EXIF data points to GPS data. Throws for a file that cannot be loaded or is of none of the formats `supported` names. */
export declare function hasGps(source: Source): boolean;
export declare function hasGpsAsync(source: Source): Promise<boolean>;
/** The EXIF summary of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file ({} without EXIF data). */
export declare function read(source: Source): Summary;
/** As read(), on a worker thread; mixes freely with read(). */
export declare function readAsync(source: Source): Promise<Summary>;
/** The format by the first bytes: "JPEG", "PNG", "WebP", "HEIF", "AVIF", "GIF", "JPEG XL", "TIFF" (refused), or "" for none. */
export declare function formatName(source: Source): string;
export declare function formatNameAsync(source: Source): Promise<string>;
/**
 * Strip metadata (default level PRIVATE). Data without an output gives the stripped copy;
 * a path needs an output (replaced only with overwrite) or { inPlace: true }.
 */
export declare function strip(input: Data, options?: StripOptions): Buffer;
export declare function strip(input: Data, output: null | undefined, options?: LevelLike | StripOptions): Buffer;
export declare function strip(input: Source, output: PathLike, options?: LevelLike | StripOptions): void;
export declare function strip(input: PathLike, options: StripOptions & { inPlace: true }): void;
export declare function stripAsync(input: Data, options?: StripOptions): Promise<Buffer>;
export declare function stripAsync(input: Data, output: null | undefined, options?: LevelLike | StripOptions): Promise<Buffer>;
export declare function stripAsync(input: Source, output: PathLike, options?: LevelLike | StripOptions): Promise<void>;
export declare function stripAsync(input: PathLike, options: StripOptions & { inPlace: true }): Promise<void>;
/** Load the library from `path`, or search again without it; returns where it was loaded from. */
export declare function load(path?: PathLike): string;
/** The path or name the library was loaded from (loading it if needed). */
export declare function libraryPath(): string;
/** Where the host library (libphotometa_host.so.1), loaded beside the library, came from. */
export declare function hostLibraryPath(): string;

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
/** The findings of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file, as `photometa audit --json` lists them. */
export declare function audit(source: Source): Finding[];
export declare function auditAsync(source: Source): Promise<Finding[]>;
