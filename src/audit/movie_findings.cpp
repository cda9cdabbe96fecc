// The audit of a movie's metadata: the user-data texts, `loci`, the `ilst`
// items named by `keys` and the XMP packets the movie walk finds, each by
// what its name means.
#include <array>

#include "audit/internal.h"
#include "heif/boxes.h"
#include "mp4/movie_boxes.h"

namespace photometa::audit {
namespace {

using mp4::movie_entry;
using mp4::movie_entry_kind;

// Walks the boxes of a movie and turns each metadata entry into a finding with a category.
// audit_movie steps over the boxes in a byte range and loads the ones that can hold metadata;
// audit_movie_box walks such a box and handles its entries in a callback, where category_of picks
// the category from the entry's kind, this table or the words of its key. Damage is reported as
// unreadable, beside the findings already made.
struct user_data_rule {
    std::string_view key;
    audit_category category;
};

// QuickTime user-data texts whose names say nothing to the word rule.
constexpr std::array user_data_rules{
    user_data_rule{"\xC2\xA9"
                   "xyz",
                   audit_category::location},
    user_data_rule{"\xC2\xA9"
                   "loc",
                   audit_category::location},
    user_data_rule{"\xC2\xA9"
                   "mak",
                   audit_category::device},
    user_data_rule{"\xC2\xA9"
                   "mod",
                   audit_category::device},
    user_data_rule{"\xC2\xA9"
                   "swr",
                   audit_category::device},
    user_data_rule{"\xC2\xA9"
                   "too",
                   audit_category::device},
    user_data_rule{"\xC2\xA9"
                   "enc",
                   audit_category::device},
    user_data_rule{"\xC2\xA9"
                   "ART",
                   audit_category::device},
    user_data_rule{"\xC2\xA9"
                   "aut",
                   audit_category::device},
    user_data_rule{"\xC2\xA9"
                   "day",
                   audit_category::time},
};

audit_category category_of(const movie_entry& e) {
    if (e.kind == movie_entry_kind::location) return audit_category::location;
    for (const user_data_rule& r : user_data_rules)
        if (r.key == e.key) return r.category;
    // Keys are dotted ("com.apple.quicktime.model"): the last word names it.
    const std::string_view key = e.key;
    const std::size_t dot = key.rfind('.');
    // For "com.apple.quicktime.model" the last dot is at 19, so "model" is looked up. If that word
    // has no meaning, the whole key is still tried below.
    if (dot != key.npos) {
        if (const auto c = name_meaning(key.substr(dot + 1))) return *c;
    }
    return name_meaning(key).value_or(audit_category::text);
}

}  // namespace

// Entry offsets count from the start of box_bytes, so ctx must have its file and base set to the
// same bytes, as audit_movie does.
void audit_movie_box(const context& ctx, byte_view box_bytes, std::string_view source) {
    const bool whole = mp4::walk_movie_box(box_bytes, [&](const movie_entry& e) {
        const std::string where = std::string(source) + " " + e.path;
        const std::uint8_t* at = box_bytes.at(e.offset);
        if (e.kind == movie_entry_kind::xmp) {
            audit_xmp(ctx, e.value, where, "packet", at, e.length);
            return;
        }
        const audit_category category = category_of(e);
        if (!ctx.wanted(category, where)) {
            ctx.count(category, where, at, e.length);
            return;
        }
        const auto decoded = reinterpret_cast<const std::uint8_t*>(e.decoded.data());
        // A location shows its decoded form, an entry of kind other only its size, and the rest
        // their raw value as text.
        std::string value =
            e.kind == movie_entry_kind::location ? display_text(decoded, e.decoded.size(), false)
            : e.kind == movie_entry_kind::other  ? size_text(e.value.size)
                                                 : display_text(e.value.data, e.value.size);
        const auto key = reinterpret_cast<const std::uint8_t*>(e.key.data());
        ctx.add(category, where, display_text(key, e.key.size()), std::move(value), at, e.length);
    });
    // Entries met before the walk gave up have already been reported by the callback; this adds
    // that more may be hidden, under location as the gravest case.
    if (!whole) {
        ctx.unreadable(audit_category::location, source, "movie boxes",
                       "a box runs past the box that holds it, nests too deep or names more keys "
                       "than the walk takes",
                       box_bytes.data, box_bytes.size);
    }
}

void audit_movie(const context& ctx, byte_source& src, std::uint64_t begin, std::uint64_t end,
                 std::string_view source) {
    for (std::uint64_t pos = begin; pos < end;) {
        const byte_view header = src.get(pos, heif::max_box_header);
        heif::box b;
        // Passing end - pos holds a box to the range. After a bad header the next box cannot be
        // found, so the rest is reported as one stretch and the walk stops.
        if (heif::read_box(header, 0, end - pos, true, b) != heif::box_read::ok) {
            ctx.add_at(audit_category::location, source, "boxes",
                       "unreadable: a box runs past the end of the movie", pos, end - pos, true);
            return;
        }
        if (mp4::holds_movie_metadata(b.type)) {
            const byte_view bytes = src.get(pos, b.size);
            context in = ctx;
            // The view starts at this box, so base carries its file position.
            in.file = bytes;
            in.base = pos;
            audit_movie_box(in, bytes, source);
            // Comes after the audit, which still reads through bytes.
            src.release();
        }
        pos += b.size;
    }
}

}  // namespace photometa::audit
