/*
 * Prints the library version and exits 0 only when a nonexistent path is unsupported.
 */
#include <photometa.h>
#include <stdio.h>

int main(void) {
    printf("photometa %s\n", exif_version());
    return exif_supported("/nonexistent") == 0 ? 0 : 1;
}
