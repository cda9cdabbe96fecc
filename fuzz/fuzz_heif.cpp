// The HEIF item walk: the reads, and the strip at every level, on any bytes.
// A strip either refuses before writing or writes a copy of the same length
// in which a read finds none of the level's targets, and which strips to
// itself.
#include <string>
#include <vector>

#include "heif/exif_item.h"
#include "target.h"
#include "tiff/exif_walk.h"

namespace {

namespace pm = photometa;

std::string check_heif(checks::input raw) {
    const pm::byte_view in{raw.data(), raw.size()};
    std::vector<std::uint8_t> joined;
    (void)pm::heif_find_exif(in, joined);
    std::uint64_t needed = 0;
    const int gps = pm::heif_has_gps(in, needed);
    if (gps < -1 || gps > 1) return "GPS test result " + std::to_string(gps);
    for (int level = 0; level <= 3; ++level) {
        const std::string at = "heif strip level " + std::to_string(level) + ": ";
        std::vector<std::uint8_t> out;
        pm::output_sink sink = pm::memory_sink(out);
        const int result = pm::heif_strip(in, sink, level);
        if (result == -1) {
            if (!out.empty()) return at + "refused after writing";
            continue;
        }
        if (result != 0) return at + "result " + std::to_string(result);
        if (out.size() != raw.size()) return at + "the copy's length differs";
        const auto tiff = pm::heif_find_exif(pm::view_of(out), joined);
        if (tiff) {
            if ((level == 1 || level == 2) && pm::exif_has_targets(*tiff, level))
                return at + "a target is left";
            pm::exif_data rec{};
            if ((level == 0 || level == 3) && pm::parse_tiff(*tiff, rec) == 0 &&
                (rec.has_make || rec.has_gps))
                return at + "the TIFF data is not empty";
        }
        std::vector<std::uint8_t> again;
        pm::output_sink second = pm::memory_sink(again);
        if (pm::heif_strip(pm::view_of(out), second, level) != 0 || again != out)
            return at + "the copy does not strip to itself";
    }
    return {};
}

}  // namespace

PHOTOMETA_FUZZ_TARGET(check_heif)
