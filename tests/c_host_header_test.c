/* Compiled as C11 with warnings as errors: the host header is plain C. */
#include <photometa.h>
#include <photometa_host.h>
#include <stdio.h>
#include <string.h>

/* Takes the host functions through their status codes and out-parameters, first on a path that
   does not exist, then on a sample file named by the first argument. The sample must be a JPEG
   with GPS data, and a run without an argument fails. Exit code 0 means every step held. */
int main(int argc, char** argv) {
    char* json = NULL;
    photometa_status s = photometa_read("/nonexistent/photometa", &json);
    if (s != PHOTOMETA_NOT_FOUND || json != NULL ||
        strcmp(photometa_status_text(s), "no such file") != 0) {
        printf("missing file: %d %s\n", (int)s, photometa_status_text(s));
        return 1;
    }
    if (argc < 2) return 1;
    int format = -1, gps = -1;
    if (photometa_format_of(argv[1], &format) != PHOTOMETA_OK || format != PHOTOMETA_FORMAT_JPEG ||
        strcmp(photometa_format_name(format), "JPEG") != 0 || !photometa_format_supported(format) ||
        photometa_has_gps(argv[1], &gps) != PHOTOMETA_OK || gps != 1 ||
        photometa_read(argv[1], &json) != PHOTOMETA_OK || strstr(json, "\"gps_lat\"") == NULL) {
        printf("sample: format %d gps %d\n", format, gps);
        return 1;
    }
    /* Released here because the next call overwrites json, the only pointer to this string. */
    photometa_free(json);
    if (photometa_audit(argv[1], &json) != PHOTOMETA_OK ||
        strstr(json, "\"category\":\"location\"") == NULL) {
        return 1;
    }
    photometa_free(json);
    if (photometa_strip(argv[1], "/dev/null", EXIF_STRIP_GPS, 0) != PHOTOMETA_OK) return 1;
    puts("host header ok");
    return 0;
}
