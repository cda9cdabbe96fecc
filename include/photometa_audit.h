/*
 * photometa audit: what in a photo can still locate or identify its owner.
 *
 * The audit library by its name in 1.0, libphotometa_audit.so.1, beside
 * libphotometa.so.1 and built from the same core, with one function; the
 * host library (photometa_host.h) has it too, with the calls that name
 * what failed. Paths are NUL-terminated
 * byte strings as the operating system takes them. It never prints or
 * logs, and no failure escapes other than through the document it returns.
 */
#ifndef PHOTOMETA_AUDIT_API_H
#define PHOTOMETA_AUDIT_API_H

#ifdef __cplusplus
extern "C" {
#define PHOTOMETA_AUDIT_NOEXCEPT noexcept
#else
#define PHOTOMETA_AUDIT_NOEXCEPT
#endif

/*
 * The findings of a JPEG, PNG, WebP, HEIF or AVIF file as one line of JSON, the document
 * `photometa audit --json` prints for the file:
 *   {"file":PATH,"findings":[{"category":"location","source":"EXIF GPS",
 *     "name":"GPSLatitude","value":"35.658581"},...]}
 * grouped by category (location, device, time, image, text), each group in
 * file order; "findings":[] when nothing was found. Metadata that cannot be
 * read is a finding whose value starts with "unreadable:", never an error.
 * On failure {"file":PATH,"error":REASON}, REASON one of "no such file",
 * "permission denied", "is a directory", "not a regular file", "empty file",
 * "larger than 64 MiB", "not a JPEG, PNG, WebP or HEIF file", "out of
 * memory", or another status's text (photometa_status_text). PATH is the path as given (bytes
 * that are not UTF-8 as \udcXX escapes).
 *
 * Never NULL. The text is UTF-8 and lives in a buffer owned by the library,
 * one per thread: it stays valid until the next exif_audit call on the same
 * thread (or the thread's end), so copy it before calling again and never
 * free it. Calls on different threads run at once and never share a buffer.
 */
const char* exif_audit(const char* path) PHOTOMETA_AUDIT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef PHOTOMETA_AUDIT_NOEXCEPT

#endif /* PHOTOMETA_AUDIT_API_H */
