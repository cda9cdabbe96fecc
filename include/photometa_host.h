/*
 * photometa for hosts: the reads, the GPS test and the strip with the reason
 * a call failed, the format of a file, and the audit.
 *
 * A second library, libphotometa_host.so.1, beside libphotometa.so.1 and
 * built from the same core (libphotometa_audit.so.1 and photometa_audit.h,
 * its name before, still give exif_audit). Paths are NUL-terminated byte
 * strings as the operating system takes them. No function prints, logs or
 * keeps state between calls, none reports through errno, and no failure
 * escapes other than through its photometa_status. Every function may run
 * in any number of threads at once (as long as no two strips write the same
 * file); nothing returned is tied to a thread.
 *
 * Documents the library allocates (photometa_read, photometa_audit and
 * their _bytes forms) and copies (photometa_strip_bytes) belong to the
 * caller, who gives them back with photometa_free.
 */
#ifndef PHOTOMETA_HOST_H
#define PHOTOMETA_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#define PHOTOMETA_HOST_NOEXCEPT noexcept
#else
#define PHOTOMETA_HOST_NOEXCEPT
#endif

/* What a call did, named for what failed. The values never change; later
 * versions may add more, which photometa_status_text names. */
typedef enum photometa_status {
    PHOTOMETA_OK = 0,
    PHOTOMETA_NOT_FOUND = 1,         /* no such file (or a directory on its path) */
    PHOTOMETA_PERMISSION_DENIED = 2, /* the file or its directory may not be read or written */
    PHOTOMETA_IS_DIRECTORY = 3,
    PHOTOMETA_NOT_REGULAR_FILE = 4, /* a FIFO, a device, a socket */
    PHOTOMETA_EMPTY_FILE = 5,
    PHOTOMETA_TOO_LARGE = 6,          /* larger than 64 MiB, the most the library loads */
    PHOTOMETA_UNSUPPORTED_FORMAT = 7, /* no format it reads: photometa_format_of says what */
    PHOTOMETA_DAMAGED = 8,            /* a structure the walks refuse, or refused EXIF data */
    PHOTOMETA_UNPROVED = 9,          /* level private: the copy held more than it keeps; not left */
    PHOTOMETA_EXISTS = 10,           /* the destination exists (PHOTOMETA_STRIP_NEW_FILE) */
    PHOTOMETA_INVALID_ARGUMENT = 11, /* a NULL pointer, no such level or flag */
    PHOTOMETA_OUT_OF_MEMORY = 12,
    PHOTOMETA_IO_ERROR = 13, /* a read or write the system failed */
    PHOTOMETA_NO_SPACE = 14, /* the destination's file system or quota is full */
    PHOTOMETA_TOO_MANY_OPEN_FILES = 15,
    PHOTOMETA_CHANGED = 16 /* the file changed (shrank) while it was read */
} photometa_status;

/* The status in plain words: "no such file", "larger than 64 MiB", ...
 * ("unknown status" for a value this version does not know). Static text
 * owned by the library; never free it. */
const char* photometa_status_text(int status) PHOTOMETA_HOST_NOEXCEPT;

/* The image formats the library tells apart by a file's first 32 bytes:
 * JPEG, PNG, WebP, HEIF, AVIF, GIF and JPEG XL it reads and strips; TIFF
 * it recognises and refuses. The values never change. */
typedef enum photometa_format {
    PHOTOMETA_FORMAT_UNKNOWN = 0,
    PHOTOMETA_FORMAT_JPEG = 1,
    PHOTOMETA_FORMAT_PNG = 2,
    PHOTOMETA_FORMAT_WEBP = 3,
    PHOTOMETA_FORMAT_HEIF = 4,
    PHOTOMETA_FORMAT_AVIF = 5,
    PHOTOMETA_FORMAT_TIFF = 6,
    PHOTOMETA_FORMAT_GIF = 7,
    PHOTOMETA_FORMAT_JXL = 8
} photometa_format;

/* The format of the file at `path` into *format (UNKNOWN for a file of no
 * format above, an empty one included): OK, or why its first bytes cannot
 * be read. */
photometa_status photometa_format_of(const char* path, int* format) PHOTOMETA_HOST_NOEXCEPT;
photometa_status photometa_format_of_bytes(const void* data, size_t size,
                                           int* format) PHOTOMETA_HOST_NOEXCEPT;
/* "JPEG", "PNG", "WebP", "HEIF", "AVIF", "TIFF", "GIF", "JPEG XL"; "" for
 * UNKNOWN or a value this version does not know. Static text. */
const char* photometa_format_name(int format) PHOTOMETA_HOST_NOEXCEPT;
/* 1 if the library reads and strips the format, else 0. */
int photometa_format_supported(int format) PHOTOMETA_HOST_NOEXCEPT;

/* Whether IFD0 of the EXIF data a reader takes holds a GPS pointer, as
 * exif_has_gps answers: *has_gps 1 or 0 (0 also for missing or malformed
 * EXIF data) with OK; otherwise NOT_FOUND ... TOO_LARGE,
 * UNSUPPORTED_FORMAT, OUT_OF_MEMORY, IO_ERROR, ... */
photometa_status photometa_has_gps(const char* path, int* has_gps) PHOTOMETA_HOST_NOEXCEPT;
photometa_status photometa_has_gps_bytes(const void* data, size_t size,
                                         int* has_gps) PHOTOMETA_HOST_NOEXCEPT;

/* exif_read's summary, "{}" without EXIF data, into *json (a NUL-terminated
 * UTF-8 document the caller frees with photometa_free) with OK; on failure
 * *json is NULL and the status says why: DAMAGED where exif_read says
 * "invalid EXIF data", UNSUPPORTED_FORMAT, NOT_FOUND, TOO_LARGE, ... */
photometa_status photometa_read(const char* path, char** json) PHOTOMETA_HOST_NOEXCEPT;
photometa_status photometa_read_bytes(const void* data, size_t size,
                                      char** json) PHOTOMETA_HOST_NOEXCEPT;

/* Flags of photometa_strip. */
#define PHOTOMETA_STRIP_NEW_FILE 1u /* write only where no file exists yet, else EXISTS */

/* exif_strip with the reason: `level` one of EXIF_STRIP_* (photometa.h: 0
 * all, 1 gps, 2 gps-device, 3 private), `flags` 0 or PHOTOMETA_STRIP_NEW_FILE.
 * OK when the stripped copy was written to out_path, as exif_strip writes it;
 * with PHOTOMETA_STRIP_NEW_FILE the copy is written without a name beside
 * out_path and named only when whole and clean, so no failure leaves a file
 * there. */
photometa_status photometa_strip(const char* in_path, const char* out_path, int level,
                                 unsigned flags) PHOTOMETA_HOST_NOEXCEPT;
/* The stripped copy of a file in memory into *out and *out_size (the
 * caller frees *out with photometa_free; NULL and 0 on failure). */
photometa_status photometa_strip_bytes(const void* data, size_t size, int level, void** out,
                                       size_t* out_size) PHOTOMETA_HOST_NOEXCEPT;

/* The audit: exif_audit's document into *json (freed with photometa_free)
 * with OK, {"file":PATH,"findings":[...]}; on failure *json is NULL and the
 * status says why. The _bytes form names the file `name` in the document
 * ("" when NULL). */
photometa_status photometa_audit(const char* path, char** json) PHOTOMETA_HOST_NOEXCEPT;
photometa_status photometa_audit_bytes(const void* data, size_t size, const char* name,
                                       char** json) PHOTOMETA_HOST_NOEXCEPT;

/* Gives back what the calls above allocated; NULL is ignored. */
void photometa_free(void* p) PHOTOMETA_HOST_NOEXCEPT;

/* The audit as before: the document, or {"file":PATH,"error":REASON} with
 * REASON the photometa_status_text of why; one buffer per thread, valid
 * until the thread's next exif_audit call. Declared as photometa_audit.h
 * declares it. */
const char* exif_audit(const char* path) PHOTOMETA_HOST_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef PHOTOMETA_HOST_NOEXCEPT

#endif /* PHOTOMETA_HOST_H */
