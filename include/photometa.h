/*
 * photometa: read and remove photo metadata.
 *
 * A plain C interface of five functions. Paths are NUL-terminated byte
 * strings as the operating system takes them. No function prints or logs,
 * none reports through errno (whose value afterwards means nothing), and
 * no failure escapes other than through the function's result.
 */
#ifndef PHOTOMETA_H
#define PHOTOMETA_H

#ifdef __cplusplus
extern "C" {
#define PHOTOMETA_NOEXCEPT noexcept
#else
#define PHOTOMETA_NOEXCEPT
#endif

/* Strip levels for exif_strip. Levels 0 to 2 remove EXIF data only; a PNG
 * loses its text and EXIF chunks at each of them. At levels 1 and 2 the
 * EXIF data keeps its length, and 0 means a walk of the copy as liberal as
 * readers are finds none of the level's targets. */
#define EXIF_STRIP_ALL 0 /* drop every EXIF block (HEIF: empty it in place) */
#define EXIF_STRIP_GPS 1 /* remove every GPS pointer and directory */
#define EXIF_STRIP_GPS_DEVICE \
    2 /* as 1, and the device's names, serial numbers, owner, maker note */
/* Keep only what shows the image (its data and tables, the ICC profile, an
 * orientation that turns it); 0 only once a walk of the copy as written
 * finds nothing else, and a copy that fails it is not left. */
#define EXIF_STRIP_PRIVATE 3

/*
 * The library's version, e.g. "1.1.0". The text is static and belongs to
 * the library: the same address on every call; never free or change it.
 * Safe to call from any thread.
 */
const char* exif_version(void) PHOTOMETA_NOEXCEPT;

/*
 * 1 if the file starts with the signature of a format exif_strip handles
 * (JPEG, PNG, WebP, HEIF or AVIF by the brands of its ftyp box, GIF, and
 * JPEG XL bare or in its container), else 0
 * (also when it cannot be opened). Reads at most the first 32 bytes, so it
 * answers for files of any size. Safe to call from any thread.
 */
int exif_supported(const char* path) PHOTOMETA_NOEXCEPT;

/*
 * Whether the EXIF data a reader takes from the file (a JPEG's first EXIF
 * segment, a PNG's eXIf chunk, a WebP's EXIF chunk) points to a GPS
 * directory: 1 yes, 0 no (also for missing or malformed EXIF data), -1 when
 * the file cannot be loaded (missing, empty, over 64 MiB) or is of no format
 * exif_supported accepts.
 * Safe to call from any thread.
 */
int exif_has_gps(const char* path) PHOTOMETA_NOEXCEPT;

/*
 * A compact JSON summary of the file's EXIF data (found as exif_has_gps
 * finds it), e.g.
 *   {"make":"Canon","gps_lat":35.675000,"gps_lon":139.750000,"width":640}
 * "{}" when the file has no EXIF data; on failure one of
 *   {"error":"cannot open file"}  {"error":"not a JPEG file"} (no supported format)
 *   {"error":"invalid EXIF data"}
 * Never NULL. The text is always valid UTF-8 and lives in one static buffer
 * owned by the library: it stays valid until the next exif_read call, so
 * copy it before calling again and never free it. NOT reentrant: calls must
 * be serialised by the host; the other functions may run beside it.
 */
const char* exif_read(const char* path) PHOTOMETA_NOEXCEPT;

/*
 * Write a copy of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file to out_path with
 * metadata removed at the given EXIF_STRIP_* level. 0 on success, -1 on
 * failure: an invalid level, a source that cannot be loaded or is of no
 * format exif_supported accepts (out_path is not touched; a JPEG, read as
 * its copy is written, that cannot be read to its end leaves out_path
 * empty), a malformed structure (a JPEG's out_path may then hold a partial
 * copy; at EXIF_STRIP_PRIVATE never: it is not touched, or left empty when
 * the fault lies far into the image data), or a failed write. When in_path
 * and out_path are the same file the copy replaces it only on success; on
 * failure the original stays intact.
 * Safe to call from several threads as long as no two write the same file.
 */
int exif_strip(const char* in_path, const char* out_path, int level) PHOTOMETA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef PHOTOMETA_NOEXCEPT

#endif /* PHOTOMETA_H */
