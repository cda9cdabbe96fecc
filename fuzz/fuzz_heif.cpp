// The HEIF item walk: the reads, and the strip at every level, on any bytes.
// A strip either refuses before writing or writes a copy of the same length
// in which a read finds none of the level's targets, and which strips to
// itself; at the private level a walk of the copy finds nothing but the
// boxes, items and properties that show the primary image.
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "heif/exif_item.h"
#include "heif/items.h"
#include "target.h"
#include "tiff/exif_walk.h"

namespace {

namespace pm = photometa;
namespace hf = photometa::heif;

// An empty view counts as zero, so a box with nothing after its size and type passes.
bool all_zero(pm::byte_view v) {
    for (std::uint64_t i = 0; i < v.size; ++i)
        if (v.data[i] != 0) return false;
    return true;
}

// Everything after the size and type must be zero; a box with a 64-bit size spends 16 bytes on
// those instead of 8. The type is tested first, so the scan runs for free boxes only. The
// subtraction is unsigned and needs a box at least as long as size_field.
bool is_free_and_empty(pm::byte_view copy, const hf::box& b) {
    const std::uint64_t size_field = b.header == 16 ? 16 : 8;
    return b.type == hf::fourcc("free") &&
           all_zero(copy.sub(b.offset + size_field, b.size - size_field));
}

bool among(std::uint32_t type, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (type == hf::fourcc(n)) return true;
    return false;
}

// What a walk of a private copy finds outside what shows the primary image:
// empty when nothing.
std::string outside_whitelist(pm::byte_view copy) {
    const hf::head_source src{copy, copy.size};
    std::optional<hf::box> meta;
    std::string found;
    const hf::top_walk walked = hf::walk_top_level(src, [&](const hf::box& b) {
        // Only the first meta is taken. A second one fails the test for an unset meta, falls to
        // the next branch and is reported as not inert.
        if (b.type == hf::fourcc("meta") && !meta) {
            meta = b;
        } else if (!among(b.type, {"ftyp", "mdat"}) && !is_free_and_empty(copy, b)) {
            found = "a top-level box that is not inert";
        }
        // Returning false ends the walk at the first finding, which is why found is looked at
        // before the walk's own result.
        return found.empty();
    });
    if (!found.empty()) return found;
    if (walked != hf::top_walk::done || !meta) return "the copy's boxes cannot be walked";
    hf::meta_layout layout;
    if (hf::walk_meta(copy, *meta, layout) != hf::meta_walk::sound)
        return "the copy's meta is refused";
    for (const hf::box& c : layout.children)
        if (!among(c.type, {"hdlr", "pitm", "iinf", "iloc", "iref", "iprp", "idat"}) &&
            !is_free_and_empty(copy, c))
            return "a box of meta that is not inert";
    for (const hf::item& it : layout.items) {
        if (it.exif || it.xmp || among(it.type, {"mime", "uri ", "jpeg", "Exif"}))
            return "a metadata item entry";
        // The bytes from the item's name to the end of its entry must all be zero. An item without
        // an entry has no such range to test.
        if (it.entry.size != 0 && !all_zero(copy.sub(it.name_at, it.entry.end() - it.name_at)))
            return "an item name or content type";
    }
    for (const hf::box& p : layout.properties)
        if (!among(p.type, {"hvcC", "av1C", "vvcC", "avcC", "ispe", "colr", "irot", "imir", "clap",
                            "pixi", "pasp", "auxC", "lsel", "a1op", "a1lx", "clli", "mdcv", "cclv",
                            "amve", "rloc", "uncC", "cmpd", "iscl", "rref", "ccst"}) &&
            !is_free_and_empty(copy, p))
            return "a property that does not show the image";
    // A reference of type free passes on its type alone; its item numbers are not looked at.
    for (const hf::reference& r : layout.references)
        if (!among(r.type, {"dimg", "prem", "sabt", "tbas", "base", "auxl", "free"}))
            return "a reference to what the image does not need";
    return {};
}

// An empty result means the input passed; otherwise the text names the first rule broken.
std::string check_heif(checks::input raw) {
    const pm::byte_view in{raw.data(), raw.size()};
    // The result of this search is dropped: the call only has to survive the raw bytes, which the
    // strips below may refuse.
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
            // Levels 0 and 3 are tested by parsing instead: the copy may still hold TIFF data, as
            // long as it does not parse or shows neither a make nor GPS data.
            pm::exif_data rec{};
            if ((level == 0 || level == 3) && pm::parse_tiff(*tiff, rec) == 0 &&
                (rec.has_make || rec.has_gps))
                return at + "the TIFF data is not empty";
        }
        if (level == 3) {
            const std::string outside = outside_whitelist(pm::view_of(out));
            if (!outside.empty()) return at + outside;
        }
        // The second strip must return 0 as well as give the same bytes: refusing its own copy is
        // a failure, though refusing the raw input is not.
        std::vector<std::uint8_t> again;
        pm::output_sink second = pm::memory_sink(again);
        if (pm::heif_strip(pm::view_of(out), second, level) != 0 || again != out)
            return at + "the copy does not strip to itself";
    }
    return {};
}

}  // namespace

PHOTOMETA_FUZZ_TARGET(check_heif)
