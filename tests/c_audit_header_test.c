/* Compiled as C11 with warnings as errors: the audit header is plain C. */
#include <photometa_audit.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    const char* missing = exif_audit("/nonexistent/photometa");
    if (strcmp(missing, "{\"file\":\"/nonexistent/photometa\",\"error\":\"no such file\"}") != 0) {
        printf("missing file: %s\n", missing);
        return 1;
    }
    if (argc < 2) return 1;
    const char* found = exif_audit(argv[1]);
    if (strstr(found, "\"category\":\"location\"") == NULL) {
        printf("sample: %s\n", found);
        return 1;
    }
    return 0;
}
