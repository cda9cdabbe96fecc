/* Compiled as C11 with warnings as errors: the public header is plain C. */
#include <photometa.h>
#include <stdio.h>

int main(void) {
    int levels[] = {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_DEVICE};
    if (levels[0] != 0 || levels[1] != 1 || levels[2] != 2) return 1;
    if (exif_supported("/nonexistent/photometa") != 0) return 1;
    printf("photometa %s\n", exif_version());
    return 0;
}
