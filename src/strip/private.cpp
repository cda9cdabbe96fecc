// Level private: the EXIF data that changes how a photo shows, rebuilt on
// its own, and the strips that write a copy only once its walk proves it, or
// as it is planned, proving it as written.
#include "strip/private.h"
#include "jpeg/segments.h"
#include "png/chunks.h"
#include "strip/strip.h"
#include "tiff/tiff.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

namespace photometa {

namespace {

constexpr std::uint16_t mark_big_endian = 0x4D4D;     // "MM"
constexpr std::uint16_t mark_little_endian = 0x4949;  // "II"
constexpr std::uint16_t tag_color_space = 0xA001;
constexpr std::uint16_t tag_interop_index = 0x0001;
constexpr std::uint16_t uncalibrated = 0xFFFF;  // the colour space Adobe RGB files mark

// The first entry with `tag` in the directory at `dir`, if it passes the
// bounds rule.
std::optional<ifd_entry> find_entry(const tiff_view& t, std::uint32_t dir, std::uint16_t tag) {
    const auto table = ifd_table_at(t, dir);
    if (!table) return std::nullopt;
    for (std::uint32_t i = 0; i < table->count; ++i) {
        if (table->tag(i) == tag) return table->entry(i);
    }
    return std::nullopt;
}

// A SHORT or LONG entry's first value.
std::optional<std::uint32_t> number(const std::optional<ifd_entry>& e, bool big_endian) {
    if (!e || e->count == 0) return std::nullopt;
    if (e->type == type_short) return read16(e->value_field(), big_endian);
    if (e->type == type_long) return e->value;
    return std::nullopt;
}

bool is_r03(const tiff_view& t, const ifd_entry& e) {
    if (e.type != type_ascii || e.count < 3) return false;
    const std::uint8_t* text = e.value_field();
    if (e.count > 4) {
        if (!t.bytes.contains(e.value, 3)) return false;
        text = t.bytes.at(e.value);
    }
    return std::memcmp(text, "R03", 3) == 0;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v, bool be) {
    const auto hi = static_cast<std::uint8_t>(v >> 8), lo = static_cast<std::uint8_t>(v & 0xFF);
    out.push_back(be ? hi : lo);
    out.push_back(be ? lo : hi);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v, bool be) {
    put16(out, static_cast<std::uint16_t>(be ? v >> 16 : v & 0xFFFF), be);
    put16(out, static_cast<std::uint16_t>(be ? v & 0xFFFF : v >> 16), be);
}

// One entry whose value fits its four bytes: a SHORT, a LONG or four ASCII bytes.
void put_entry(std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint16_t type,
               std::uint32_t value, bool be) {
    put16(out, tag, be);
    put16(out, type, be);
    if (type == type_ascii) {
        put32(out, 4, be);
        out.insert(out.end(), {'R', '0', '3', 0});
        return;
    }
    put32(out, 1, be);
    if (type == type_short) {
        put16(out, static_cast<std::uint16_t>(value), be);
        put16(out, 0, be);
    } else {
        put32(out, value, be);
    }
}

}  // namespace

shown_exif exif_that_shows(byte_view tiff, bool has_icc) noexcept {
    shown_exif shown;
    const std::uint16_t mark = tiff.u16(0, true);
    if (mark != mark_big_endian && mark != mark_little_endian) return shown;
    shown.big_endian = mark == mark_big_endian;
    const tiff_view t{tiff, shown.big_endian};
    const std::uint32_t ifd0 = tiff.u32(4, shown.big_endian);
    if (const auto o = number(find_entry(t, ifd0, tag_orientation), shown.big_endian);
        o && *o >= 2 && *o <= 8) {
        shown.orientation = static_cast<std::uint16_t>(*o);
    }
    if (has_icc) return shown;
    const auto exif = number(find_entry(t, ifd0, tag_exif_ifd), shown.big_endian);
    if (!exif) return shown;
    const auto space = number(find_entry(t, *exif, tag_color_space), shown.big_endian);
    const auto interop = number(find_entry(t, *exif, tag_interop_ifd), shown.big_endian);
    if (!space || *space != uncalibrated || !interop) return shown;
    const auto index = find_entry(t, *interop, tag_interop_index);
    shown.adobe_rgb = index && is_r03(t, *index);
    return shown;
}

std::vector<std::uint8_t> minimal_tiff(const shown_exif& shown) {
    const bool be = shown.big_endian;
    std::vector<std::uint8_t> out;
    put16(out, be ? mark_big_endian : mark_little_endian, true);
    put16(out, 42, be);
    put32(out, 8, be);
    const std::uint16_t in_ifd0 =
        static_cast<std::uint16_t>((shown.orientation != 0 ? 1 : 0) + (shown.adobe_rgb ? 1 : 0));
    const std::uint32_t exif_at = 8 + 2 + 12u * in_ifd0 + 4;
    const std::uint32_t interop_at = exif_at + 2 + 2 * 12 + 4;
    put16(out, in_ifd0, be);
    if (shown.orientation != 0) put_entry(out, tag_orientation, type_short, shown.orientation, be);
    if (shown.adobe_rgb) put_entry(out, tag_exif_ifd, type_long, exif_at, be);
    put32(out, 0, be);
    if (shown.adobe_rgb) {
        put16(out, 2, be);
        put_entry(out, tag_color_space, type_short, uncalibrated, be);
        put_entry(out, tag_interop_ifd, type_long, interop_at, be);
        put32(out, 0, be);
        put16(out, 1, be);
        put_entry(out, tag_interop_index, type_ascii, 0, be);
        put32(out, 0, be);
    }
    return out;
}

bool is_minimal_tiff(byte_view tiff, bool has_icc) {
    const shown_exif shown = exif_that_shows(tiff, has_icc);
    if (!shown.any()) return false;
    const std::vector<std::uint8_t> rebuilt = minimal_tiff(shown);
    return rebuilt.size() == tiff.size && std::memcmp(rebuilt.data(), tiff.data, tiff.size) == 0;
}

namespace {

bool plan_copy(byte_view data, private_copy& copy) {
    if (is_jpeg(data)) return jpeg_private_copy(data, copy);
    if (is_png(data)) return png_private_copy(data, copy);
    return false;
}

}  // namespace

std::vector<planned_piece> pieces_of(const private_copy& copy) {
    std::vector<planned_piece> pieces;
    pieces.reserve(copy.ranges.size() + 2);
    std::uint64_t at = 0;
    bool inserted = copy.inserted.empty();
    const auto source = [&](std::uint64_t off, std::uint64_t len) {
        if (len > 0) pieces.push_back({off, len});
    };
    const auto block = [&] { pieces.push_back({0, copy.inserted.size(), copy.inserted.data()}); };
    for (const private_copy::range& r : copy.ranges) {
        if (!inserted && at + r.len > copy.inserted_at) {
            const std::uint64_t before = copy.inserted_at - at;
            source(r.off, before);
            block();
            inserted = true;
            source(r.off + before, r.len - before);
        } else {
            source(r.off, r.len);
        }
        at += r.len;
    }
    if (!inserted) block();
    return pieces;
}

namespace {

// Lays the copy out in `buffer`, which holds the source and has room after
// it: the largest range stays where it is and the other
// pieces move up to it, so only the few bytes around the image move.
// Nullopt when the inserted block would overwrite a range not yet moved.
std::optional<std::uint64_t> lay_out(std::span<std::uint8_t> buffer, const private_copy& copy,
                                     const std::vector<planned_piece>& pieces) noexcept {
    std::size_t anchor = pieces.size();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].built == nullptr &&
            (anchor == pieces.size() || pieces[i].len > pieces[anchor].len))
            anchor = i;
    }
    if (anchor == pieces.size()) return std::nullopt;
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < anchor; ++i) before += pieces[i].len;
    const std::uint64_t start = pieces[anchor].off;
    if (before > start || copy.size() - before > buffer.size() - start) return std::nullopt;
    // Before the anchor each piece moves up to the next, the last first, and
    // after it down, the first first; no piece may land on the source bytes
    // of a range not yet moved (the inserted block comes from elsewhere). The
    // whole layout is checked before a byte moves: a layout that fails leaves
    // the source as it was, for the copy to be built apart.
    const auto place = [&](bool moving) {
        const auto put = [&](const planned_piece& p, std::uint64_t at) {
            if (!moving) return;
            if (p.built != nullptr) {
                std::memcpy(buffer.data() + at, p.built, p.len);
            } else {
                std::memmove(buffer.data() + at, buffer.data() + p.off, p.len);
            }
        };
        std::uint64_t pos = start;
        for (std::size_t i = anchor; i-- > 0;) {
            pos -= pieces[i].len;
            // The end of the nearest range before it (only one piece is inserted).
            const std::size_t k = i > 0 && pieces[i - 1].built != nullptr ? i - 1 : i;
            const std::uint64_t below = k > 0 ? pieces[k - 1].off + pieces[k - 1].len : 0;
            if (pos < below) return false;
            put(pieces[i], pos);
        }
        pos = start + pieces[anchor].len;
        for (std::size_t i = anchor + 1; i < pieces.size(); ++i) {
            // The start of the nearest range after it.
            const std::size_t k =
                i + 1 < pieces.size() && pieces[i + 1].built != nullptr ? i + 2 : i + 1;
            const std::uint64_t above = k < pieces.size() ? pieces[k].off : buffer.size();
            if (pos + pieces[i].len > above) return false;
            put(pieces[i], pos);
            pos += pieces[i].len;
        }
        return true;
    };
    if (!place(false)) return std::nullopt;
    place(true);
    return start - before;
}

// The scans the plan's walk measured, where the laid-out copy holds them:
// those that lie inside one range, whose bytes the copy holds unchanged.
std::vector<private_copy::range> scans_in_copy(const private_copy& copy,
                                               const std::vector<planned_piece>& pieces) {
    std::vector<private_copy::range> out;
    out.reserve(copy.scans.size());
    std::uint64_t at = 0;
    std::size_t i = 0;
    for (const planned_piece& p : pieces) {
        if (p.built != nullptr) {
            at += p.len;
            continue;
        }
        for (; i < copy.scans.size() && copy.scans[i].off < p.off + p.len; ++i) {
            const private_copy::range& s = copy.scans[i];
            if (s.off >= p.off && s.off + s.len <= p.off + p.len)
                out.push_back({at + (s.off - p.off), s.len});
        }
        at += p.len;
    }
    return out;
}

bool prove(byte_view copy, std::span<const private_copy::range> scans) {
    return is_png(copy) ? png_private_proof(copy) : jpeg_private_proof(copy, scans);
}

// The copy `copy` plans of the source in `buffer` (room after its bytes for
// the inserted block) laid out and proved; `proved` then views the copy.
strip_status lay_out_and_prove(std::span<std::uint8_t> buffer, const private_copy& copy,
                               byte_view& proved) {
    const std::vector<planned_piece> pieces = pieces_of(copy);
    const std::vector<private_copy::range> scans = scans_in_copy(copy, pieces);
    if (const auto start = lay_out(buffer, copy, pieces)) {
        proved = {buffer.data() + *start, copy.size()};
    } else {  // the layout would not fit: the copy is built apart
        std::vector<std::uint8_t> built;
        built.reserve(static_cast<std::size_t>(copy.size()));
        for (const planned_piece& p : pieces) {
            const std::uint8_t* from = p.built != nullptr ? p.built : buffer.data() + p.off;
            built.insert(built.end(), from, from + p.len);
        }
        std::memcpy(buffer.data(), built.data(), built.size());
        proved = {buffer.data(), copy.size()};
    }
    return prove(proved, scans) ? strip_status::done : strip_status::unproved;
}

}  // namespace

strip_status private_strip(byte_view data, output_sink& out) noexcept {
    try {
        std::vector<std::uint8_t> buffer(data.data, data.data + data.size);
        buffer.resize(buffer.size() + largest_private_insert);
        private_copy copy;
        if (!plan_copy(data, copy)) return strip_status::malformed;
        byte_view proved;
        const strip_status result = lay_out_and_prove(buffer, copy, proved);
        if (result == strip_status::done) sink_write(out, {proved.data, proved.size});
        return result;
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

namespace {

// Loads on for the walk of a JPEG's copy: inside a scan the next step; an
// item it must walk again grows what is loaded twofold.
bool load_on(loaded_file& file, const jpeg_private_plan& st, std::uint64_t step) noexcept {
    if (st.scan_marker != UINT64_MAX) return load_next(file, step);
    return load_again(file, st.walk.needed, 2, step);
}

// Starts the plan of a JPEG's copy from the top of `file`, unless one has
// begun over its loaded bytes; false when the file cannot be loaded.
bool begin_jpeg_plan(loaded_file& file, private_plan& plan) noexcept {
    if (std::exchange(plan.begun, true)) return true;
    if (file.from != 0) unload(file);
    if (!load_more(file, first_block)) return false;
    plan.jpeg = {{file.view(), file.size}};
    plan.copy = {};
    return true;
}

}  // namespace

strip_status prove_private_copy(loaded_file& file, private_plan& plan, bool may_stream) noexcept {
    try {
        private_copy& copy = plan.copy;
        if (plan.streams || is_jpeg(file.view())) {
            if (!begin_jpeg_plan(file, plan)) return strip_status::unreadable;
            jpeg_private_plan& st = plan.jpeg;
            strip_status planned;
            while ((planned = plan_jpeg_private(st, file.view(), copy)) ==
                   strip_status::needs_more) {
                if (may_stream && st.scan_marker != UINT64_MAX &&
                    file.len >= private_streams_from) {
                    plan.streams = true;  // written as the walk goes on
                    return strip_status::done;
                }
                if (!load_on(file, st, walk_step)) return strip_status::unreadable;
            }
            plan.begun = false;  // the loaded bytes become the copy's
            if (planned != strip_status::done) return planned;
        } else {
            if (!load_more(file, file.size)) return strip_status::unreadable;
            if (!plan_copy(file.view(), copy)) return strip_status::malformed;
        }
        const auto room = static_cast<std::size_t>(file.size + largest_private_insert);
        if (!file.data.grow(room, file.len, room)) return strip_status::no_memory;
        return lay_out_and_prove({file.data.get(), room}, copy, plan.proved);
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

namespace {

// The copy as it is written: which range of the plan comes next, and the
// copy as its proof reads it, every byte written but the scans' data.
struct private_stream {
    std::size_t range = 0;         // the next range of the plan to write
    std::uint64_t range_done = 0;  // and how much of it is written
    std::uint64_t at = 0;          // bytes of the copy written
    bool inserted = false;         // whether the EXIF block is written
    std::size_t scan = 0;          // the scan whose head or data comes next
    bool head_noted = false;       // whether its head is in `proved_scans`
    std::vector<std::uint8_t> proved;
    std::vector<private_copy::range> proved_scans;  // the scans' heads in `proved`
};

void note_bytes(private_stream& w, const std::uint8_t* bytes, std::uint64_t n) {
    w.proved.insert(w.proved.end(), bytes, bytes + n);
}

// Writes bytes [off, off + n) of the file, from `loaded` (which begins at
// `from` and holds them), and notes all but the scans' data for the proof.
void write_range(private_stream& w, const private_copy& copy, output_sink& out, byte_view loaded,
                 std::uint64_t from, std::uint64_t off, std::uint64_t n) {
    sink_write(out, {loaded.at(off - from), static_cast<std::size_t>(n)});
    for (;;) {
        if (w.scan == copy.scan_heads.size()) {
            note_bytes(w, loaded.at(off - from), n);
            return;
        }
        const private_copy::range& head = copy.scan_heads[w.scan];
        const std::uint64_t data = head.off + head.len;
        if (off < data) {
            if (n == 0) return;
            const std::uint64_t part = std::min(n, data - off);
            note_bytes(w, loaded.at(off - from), part);
            off += part;
            n -= part;
            continue;
        }
        if (!std::exchange(w.head_noted, true))
            w.proved_scans.push_back({w.proved.size() - head.len, head.len});
        // A scan the walk is still in runs on past every byte it has kept.
        const std::uint64_t end = w.scan < copy.scans.size()
                                      ? copy.scans[w.scan].off + copy.scans[w.scan].len
                                      : UINT64_MAX;
        if (off >= end) {
            ++w.scan;
            w.head_noted = false;
            continue;
        }
        if (n == 0) return;
        const std::uint64_t part = std::min(n, end - off);
        off += part;
        n -= part;
    }
}

// Writes what the plan holds past what is written: all of it is loaded.
// False when it is not, which a sound plan never gives.
bool write_planned(private_stream& w, const private_copy& copy, output_sink& out, byte_view loaded,
                   std::uint64_t from) {
    for (;;) {
        if (!w.inserted && (copy.inserted.empty() || w.at == copy.inserted_at)) {
            sink_write(out, copy.inserted);
            note_bytes(w, copy.inserted.data(), copy.inserted.size());
            w.at += copy.inserted.size();
            w.inserted = true;
        }
        if (w.range == copy.ranges.size()) return true;
        const private_copy::range& r = copy.ranges[w.range];
        if (w.range_done == r.len) {
            if (w.range + 1 == copy.ranges.size()) return true;
            ++w.range;
            w.range_done = 0;
            continue;
        }
        std::uint64_t n = r.len - w.range_done;
        if (!w.inserted) n = std::min(n, copy.inserted_at - w.at);
        const std::uint64_t off = r.off + w.range_done;
        if (off < from || !loaded.contains(off - from, n)) return false;
        write_range(w, copy, out, loaded, from, off, n);
        w.range_done += n;
        w.at += n;
    }
}

}  // namespace

strip_status stream_private_jpeg(loaded_file& file, private_plan& plan, output_sink& out,
                                 std::uint64_t step) noexcept {
    try {
        jpeg_private_plan& st = plan.jpeg;
        private_copy& copy = plan.copy;
        if (!begin_jpeg_plan(file, plan)) return strip_status::unreadable;
        plan.begun = false;  // whatever comes of it, the loaded bytes move on
        if (!is_jpeg(file.view())) return strip_status::malformed;
        private_stream w;
        for (;;) {
            const strip_status planned = plan_jpeg_private(st, file.view(), copy);
            if (planned != strip_status::needs_more && planned != strip_status::done)
                return planned;
            // Until the EXIF block is planned, nothing is written and nothing let go.
            if (st.head_planned) {
                if (!write_planned(w, copy, out, file.view(), file.from))
                    return strip_status::unproved;
                if (planned == strip_status::done) break;
                drop_before(file,
                            st.scan_marker != UINT64_MAX ? st.scan_from : file.from + st.walk.pos);
                rebase(st, file.from);
            } else if (planned == strip_status::done) {
                return strip_status::unproved;  // a plan ends with its EXIF block planned
            }
            if (!load_on(file, st, step)) return strip_status::unreadable;
        }
        return jpeg_private_proof(view_of(w.proved), w.proved_scans, true) ? strip_status::done
                                                                           : strip_status::unproved;
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

}  // namespace photometa
