/* The library from C: tell the sample files apart, read the photo's EXIF,
 * strip its GPS data to a new file and read the copy. */
#include <photometa.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s PHOTO.jpg IMAGE.png OTHER-FILE OUT.jpg\n", argv[0]);
        return 2;
    }
    const char *photo = argv[1], *png = argv[2], *other = argv[3], *out = argv[4];

    printf("photometa %s\n", exif_version());
    printf("supported %s: %d\n", photo, exif_supported(photo));
    printf("supported %s: %d\n", png, exif_supported(png));
    printf("supported %s: %d\n", other, exif_supported(other));
    printf("has_gps %s: %d\n", photo, exif_has_gps(photo));
    printf("read %s: %s\n", photo, exif_read(photo));

    if (exif_strip(photo, out, EXIF_STRIP_GPS) != 0) {
        fprintf(stderr, "strip of %s failed\n", photo);
        return 1;
    }
    printf("strip --level gps %s -> %s: done\n", photo, out);
    printf("has_gps %s: %d\n", out, exif_has_gps(out));
    printf("read %s: %s\n", out, exif_read(out));
    return 0;
}
