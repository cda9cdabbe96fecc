// Level private of a HEIF or AVIF. The copy keeps every byte where it was:
// what does not show the primary image is made inert in place (a `free`
// box of the same size with zeros inside, an item entry of no known type,
// zeroed item data), so no offset in iloc changes and the image data is
// copied as it lies. The proof plans the copy as written and must find
// nothing left to change.
#include "strip/heif_private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "heif/exif_item.h"
#include "io/rw.h"
#include "util/unique_fd.h"

namespace photometa {

using namespace heif;

namespace {

// The item types that code or compose an image whose pixels show.
constexpr std::uint32_t image_types[] = {
    fourcc("hvc1"), fourcc("av01"), fourcc("vvc1"), fourcc("avc1"), fourcc("grid"),
    fourcc("iden"), fourcc("iovl"), fourcc("tmap"), fourcc("unci"), fourcc("j2k1"),
};
// The properties that say how such an image shows.
constexpr std::uint32_t shown_properties[] = {
    fourcc("hvcC"), fourcc("av1C"), fourcc("vvcC"), fourcc("avcC"), fourcc("ispe"), fourcc("colr"),
    fourcc("irot"), fourcc("imir"), fourcc("clap"), fourcc("pixi"), fourcc("pasp"), fourcc("auxC"),
    fourcc("lsel"), fourcc("a1op"), fourcc("a1lx"), fourcc("clli"), fourcc("mdcv"), fourcc("cclv"),
    fourcc("amve"), fourcc("rloc"), fourcc("uncC"), fourcc("cmpd"),
};
// References from a kept item whose targets it needs: derived images'
// inputs, premultiplied alpha, tile bases and tracks.
constexpr std::uint32_t input_references[] = {
    fourcc("dimg"), fourcc("prem"), fourcc("sabt"), fourcc("tbas"), fourcc("base"),
};
// An item entry no reader takes for anything: its type field says this.
constexpr std::uint32_t inert_item_type = fourcc("free");

template <std::size_t N>
bool among(const std::uint32_t (&list)[N], std::uint32_t v) noexcept {
    return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

struct planner {
    const head_source& src;
    meta_layout layout;
    std::vector<heif_patch> patches;
    std::vector<std::size_t> by_id;  // item indexes sorted by id
    std::vector<bool> kept;

    void zeros(std::uint64_t from, std::uint64_t to) {
        if (to > from) patches.push_back({from, to - from, {}});
    }
    void type(std::uint64_t at, std::uint32_t t) {
        patches.push_back({at,
                           4,
                           {static_cast<std::uint8_t>(t >> 24), static_cast<std::uint8_t>(t >> 16),
                            static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)}});
    }
    // The box becomes `free` of its size (a 64-bit size stays), zeros inside.
    void inert(const box& b) {
        if (b.type != fourcc("free")) type(b.offset + 4, fourcc("free"));
        const std::uint64_t size_field =
            b.header - (b.type == fourcc("uuid") ? 16 : 0) == 16 ? 16 : 8;
        zeros(b.offset + size_field, b.end());
    }

    // A reference readers skip: of type `free`, its item ids as they were
    // (readers read a reference's fields without its box size, so the
    // fields must fill the box as before).
    void inert_reference(const reference& ref) {
        if (ref.type != fourcc("free")) type(ref.entry.offset + 4, fourcc("free"));
    }

    std::optional<std::size_t> index_of(std::uint32_t id) const {
        const auto found = std::lower_bound(
            by_id.begin(), by_id.end(), id,
            [&](std::size_t i, std::uint32_t v) { return layout.items[i].id < v; });
        if (found == by_id.end() || layout.items[*found].id != id) return std::nullopt;
        return *found;
    }

    // An item the copy can keep: of an image type, open, its data in this
    // file where the walk placed it.
    bool keepable(const item& it) const {
        if (!among(image_types, it.type) || it.protection != 0) return false;
        if (!it.located) return true;  // no data of its own (a derived image may have none)
        if (it.data_reference != 0 || (it.method != 0 && it.method != 1)) return false;
        for (const extent& x : it.extents)
            if (!x.resolved || x.index != 0) return false;
        return true;
    }

    // The primary image and what renders it: its inputs, and the auxiliary
    // images (alpha, depth, gain map) that refer to kept images alone.
    bool choose_kept() {
        kept.assign(layout.items.size(), false);
        if (!layout.primary) return false;
        const auto primary = index_of(*layout.primary);
        if (!primary || !keepable(layout.items[*primary])) return false;
        // Forward edges by source, and for each auxl reference the targets still not kept.
        std::vector<std::pair<std::size_t, std::size_t>> out_of, aux_into;  // item, reference
        std::vector<std::size_t> missing(layout.references.size(), 0);
        for (std::size_t r = 0; r < layout.references.size(); ++r) {
            const reference& ref = layout.references[r];
            const auto from = index_of(ref.from);
            if (!from) continue;
            if (among(input_references, ref.type)) out_of.emplace_back(*from, r);
            if (ref.type != fourcc("auxl")) continue;
            for (std::size_t t = 0; t < ref.count; ++t) {
                const auto to = index_of(layout.targets[ref.first + t]);
                if (!to) {
                    missing[r] = SIZE_MAX;
                    break;
                }
                aux_into.emplace_back(*to, r);
                ++missing[r];
            }
        }
        std::sort(out_of.begin(), out_of.end());
        std::sort(aux_into.begin(), aux_into.end());
        std::vector<std::size_t> queue{*primary};
        kept[*primary] = true;
        while (!queue.empty()) {
            const std::size_t i = queue.back();
            queue.pop_back();
            const auto first = [&](const auto& edges) {
                return std::lower_bound(edges.begin(), edges.end(), std::pair{i, std::size_t{0}});
            };
            for (auto e = first(out_of); e != out_of.end() && e->first == i; ++e) {
                const reference& ref = layout.references[e->second];
                for (std::size_t t = 0; t < ref.count; ++t) {
                    const auto to = index_of(layout.targets[ref.first + t]);
                    if (!to || !keepable(layout.items[*to])) return false;  // an input it needs
                    if (!kept[*to]) queue.push_back(*to);
                    kept[*to] = true;
                }
            }
            for (auto e = first(aux_into); e != aux_into.end() && e->first == i; ++e) {
                const std::size_t r = e->second;
                if (missing[r] == SIZE_MAX || --missing[r] != 0) continue;
                const auto from = index_of(layout.references[r].from);
                if (kept[*from] || !keepable(layout.items[*from])) continue;
                kept[*from] = true;
                queue.push_back(*from);
            }
        }
        return true;
    }

    bool kept_id(std::uint32_t id) const {
        const auto i = index_of(id);
        return i && kept[*i];
    }

    // The extents sorted and joined where they overlap or touch, so their
    // ends rise with their offsets.
    static void merge(std::vector<extent>& spans) {
        std::sort(spans.begin(), spans.end(),
                  [](const extent& a, const extent& b) { return a.offset < b.offset; });
        std::size_t out = 0;
        for (const extent& x : spans) {
            if (out > 0 && x.offset <= spans[out - 1].offset + spans[out - 1].length) {
                extent& last = spans[out - 1];
                last.length =
                    std::max(last.offset + last.length, x.offset + x.length) - last.offset;
            } else {
                spans[out++] = x;
            }
        }
        spans.resize(out);
    }

    // Every byte of [from, to) outside the kept extents (merged) goes.
    void zero_unused(std::uint64_t from, std::uint64_t to, const std::vector<extent>& used) {
        std::uint64_t pos = from;
        auto e = std::lower_bound(
            used.begin(), used.end(), from,
            [](const extent& x, std::uint64_t v) { return x.offset + x.length <= v; });
        for (; e != used.end() && e->offset < to; ++e) {
            zeros(pos, std::max(pos, e->offset));
            pos = std::max(pos, e->offset + e->length);
        }
        zeros(pos, to);
    }

    strip_status plan_meta() {
        for (const box& c : layout.children) {
            const std::uint32_t t = c.type;
            if (t == fourcc("hdlr")) {
                zeros(std::min(c.payload() + 24, c.end()), c.end());  // its name
            } else if (t != fourcc("pitm") && t != fourcc("iinf") && t != fourcc("iloc") &&
                       t != fourcc("iref") && t != fourcc("iprp") && t != fourcc("idat")) {
                inert(c);
            }
        }
        for (const box& b : layout.strays) inert(b);
        for (std::size_t i = 0; i < layout.items.size(); ++i) {
            const item& it = layout.items[i];
            if (it.entry.size == 0) continue;
            if (!kept[i] && it.type_at != 0 && it.type != inert_item_type)
                type(it.type_at, inert_item_type);
            zeros(it.name_at, it.entry.end());  // names, content types, URIs
        }
        for (const reference& ref : layout.references) {
            bool keep = kept_id(ref.from) &&
                        (among(input_references, ref.type) || ref.type == fourcc("auxl"));
            for (std::size_t t = 0; keep && t < ref.count; ++t)
                keep = kept_id(layout.targets[ref.first + t]);
            if (!keep) inert_reference(ref);
        }
        if (layout.iprp) {
            for (const box& c : layout.iprp_children)
                if (c.type != fourcc("ipco") && c.type != fourcc("ipma")) inert(c);
            std::vector<bool> shown(layout.properties.size(), false);
            for (const association& a : layout.associations) {
                if (a.property == 0 || a.property > layout.properties.size() || !kept_id(a.item))
                    continue;
                const box& p = layout.properties[a.property - 1u];
                if (among(shown_properties, p.type)) {
                    shown[a.property - 1u] = true;
                } else if (a.essential) {
                    return strip_status::malformed;  // the image needs what the level removes
                }
            }
            for (std::size_t p = 0; p < layout.properties.size(); ++p)
                if (!shown[p]) inert(layout.properties[p]);
        }
        return strip_status::done;
    }

    strip_status plan(std::uint64_t& needed) {
        box meta;
        if (const strip_status s = loaded_meta(src, meta, needed); s != strip_status::done)
            return s;
        if (walk_meta(src.data, meta, layout) != meta_walk::sound) return strip_status::malformed;
        by_id.resize(layout.items.size());
        for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
        std::sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) {
            return layout.items[a].id < layout.items[b].id;
        });
        if (!choose_kept()) return strip_status::malformed;
        if (plan_meta() != strip_status::done) return strip_status::malformed;

        std::vector<extent> in_file, in_idat;
        for (std::size_t i = 0; i < layout.items.size(); ++i) {
            if (!kept[i]) continue;
            for (const extent& x : layout.items[i].extents)
                (layout.items[i].method == 0 ? in_file : in_idat).push_back(x);
        }
        merge(in_file);
        merge(in_idat);
        if (layout.has_idat) zero_unused(layout.idat.payload(), layout.idat.end(), in_idat);

        // Every kept extent in the file must lie in the data of an mdat.
        std::size_t placed = 0;
        bool first = true;
        const top_walk walked = walk_top_level(src, [&](const box& b) {
            const bool is_first = first;
            first = false;
            if (b.type == fourcc("ftyp") && is_first) return true;
            if (b.type == fourcc("meta")) return b.offset == meta.offset;
            if (b.type != fourcc("mdat")) {
                inert(b);
                return true;
            }
            for (; placed < in_file.size() && in_file[placed].offset < b.end(); ++placed) {
                const extent& x = in_file[placed];
                if (x.offset < b.payload() || x.length > b.end() - x.offset) return false;
            }
            zero_unused(b.payload(), b.end(), in_file);
            return true;
        });
        if (walked != top_walk::done || placed != in_file.size()) return strip_status::malformed;

        std::sort(patches.begin(), patches.end(),
                  [](const heif_patch& a, const heif_patch& b) { return a.offset < b.offset; });
        for (std::size_t i = 1; i < patches.size(); ++i)
            if (patches[i].offset < patches[i - 1].offset + patches[i - 1].length)
                return strip_status::malformed;
        return strip_status::done;
    }
};

constexpr std::size_t zero_block = 64 * 1024;
const std::array<std::uint8_t, zero_block> no_bytes{};

// Whether the copy holds what `p` writes.
bool holds(const head_source& copy, const heif_patch& p) {
    if (p.offset > copy.size || p.length > copy.size - p.offset) return false;
    if (!p.bytes.empty()) {
        if (copy.data.contains(p.offset, p.length))
            return std::memcmp(copy.data.at(p.offset), p.bytes.data(), p.bytes.size()) == 0;
        std::vector<std::uint8_t> written(p.bytes.size());
        return copy.fd >= 0 &&
               read_at(copy.fd, written.data(), p.offset, written.size()) == written.size() &&
               written == p.bytes;
    }
    std::vector<std::uint8_t> block;
    for (std::uint64_t at = p.offset, end = p.offset + p.length; at < end;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zero_block, end - at));
        const std::uint8_t* bytes = nullptr;
        if (copy.data.contains(at, n)) {
            bytes = copy.data.at(at);
        } else {
            block.resize(zero_block);
            if (copy.fd < 0 || read_at(copy.fd, block.data(), at, n) != n) return false;
            bytes = block.data();
        }
        if (std::memcmp(bytes, no_bytes.data(), n) != 0) return false;
        at += n;
    }
    return true;
}

}  // namespace

strip_status heif_private_plan(const head_source& src, std::vector<heif_patch>& patches,
                               std::uint64_t& needed) {
    planner p{src, {}, {}, {}, {}};
    const strip_status got = p.plan(needed);
    patches = std::move(p.patches);
    return got;
}

bool heif_private_proof(const head_source& copy) {
    head_source at = copy;
    std::vector<std::uint8_t> head;
    box meta;
    std::uint64_t needed = 0;
    if (find_meta(copy, meta, needed) != walk_result::sound) return false;
    if (!copy.data.contains(meta.offset, meta.size)) {  // the copy's boxes up to meta's end
        if (copy.fd < 0) return false;
        head.resize(static_cast<std::size_t>(meta.end()));
        if (read_at(copy.fd, head.data(), 0, head.size()) != head.size()) return false;
        at.data = view_of(head);
    }
    std::vector<heif_patch> patches;
    if (heif_private_plan(at, patches, needed) != strip_status::done) return false;
    return std::all_of(patches.begin(), patches.end(),
                       [&](const heif_patch& p) { return holds(at, p); });
}

void write_patched(output_sink& out, byte_view data, std::uint64_t size,
                   const std::vector<heif_patch>& patches) noexcept {
    std::uint64_t pos = 0;
    for (const heif_patch& p : patches) {
        sink_write_source(out, data, pos, p.offset - pos);
        if (!p.bytes.empty()) {
            sink_write(out, p.bytes);
        } else {
            for (std::uint64_t left = p.length; left > 0;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zero_block, left));
                sink_write(out, {no_bytes.data(), n});
                left -= n;
            }
        }
        pos = p.offset + p.length;
    }
    sink_write_source(out, data, pos, size - pos);
}

bool heif_private_proved_in_file(int fd) noexcept {
    try {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const unique_fd reader{::open(self.c_str(), O_RDONLY | O_CLOEXEC)};
        struct stat st {};
        if (reader.fd < 0 || ::fstat(reader.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        std::vector<std::uint8_t> head(
            std::min<std::uint64_t>(first_block, static_cast<std::uint64_t>(st.st_size)));
        if (read_at(reader.fd, head.data(), 0, head.size()) != head.size()) return false;
        return heif_private_proof(
            head_source{view_of(head), static_cast<std::uint64_t>(st.st_size), reader.fd});
    } catch (...) {
        return false;
    }
}

}  // namespace photometa
