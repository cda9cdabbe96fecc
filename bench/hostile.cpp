// Hostile inputs against their cost bounds: every call on a file of up to
// 64 MiB costs at most 3x a plain copy of it (strips) or 3x reading it
// (reads and GPS tests), and a read whose answer lies in the first 64 KiB
// costs at most 1 ms. The inputs are made here, each built to make one walk
// work hard; the table shows each call's median beside its bound. The floors
// are honest: the read reads into a buffer allocated once, the copy writes a
// new file (as every strip here does) by the faster of copy_file_range and a
// 1 MiB buffer.
//
//   photometa_hostile DIR [--smoke] [--only NAME] [--keep]
//
// DIR receives the inputs and outputs and is emptied at the end (with
// --keep, the inputs stay, for other readers to try). --smoke makes
// small inputs and runs each row once, for the test run; it judges nothing.
// The last column is the call's result: exif_strip's 0 or -1 (refused),
// exif_has_gps's 1, 0 or -1, and 0 for a read that gave a document.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "photometa.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::size_t mib = 1024 * 1024;

void put16be(bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put16le(bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32le(bytes& b, std::uint32_t v) {
    put16le(b, v & 0xFFFF);
    put16le(b, v >> 16);
}
void put32be(bytes& b, std::uint32_t v) {
    put16be(b, v >> 16);
    put16be(b, v & 0xFFFF);
}

// An EXIF segment of TIFF data "II", IFD0 at 8 holding `entries` (each 12
// bytes, little-endian), then `tail`.
bytes exif_segment(const std::vector<std::array<std::uint32_t, 4>>& entries, const bytes& tail) {
    bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
    put16le(tiff, static_cast<std::uint32_t>(entries.size()));
    for (const auto& [tag, type, count, value] : entries) {
        put16le(tiff, tag);
        put16le(tiff, type);
        put32le(tiff, count);
        put32le(tiff, value);
    }
    put32le(tiff, 0);
    tiff.insert(tiff.end(), tail.begin(), tail.end());
    bytes seg = {0xFF, 0xE1};
    put16be(seg, static_cast<std::uint32_t>(tiff.size() + 8));
    const char id[] = "Exif\0\0";
    seg.insert(seg.end(), id, id + 6);
    seg.insert(seg.end(), tiff.begin(), tiff.end());
    return seg;
}

// The most IFD0 entries one segment holds.
constexpr std::uint32_t max_entries = (65535 - 8 - 8 - 2 - 4) / 12;

bytes jpeg(const std::vector<bytes>& segments, std::size_t repeat_last_to = 0) {
    bytes out = {0xFF, 0xD8};
    for (const bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
    if (!segments.empty()) {
        while (out.size() + segments.back().size() + 2 <= repeat_last_to)
            out.insert(out.end(), segments.back().begin(), segments.back().end());
    }
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

bytes png_of_chunks(std::size_t size, const std::vector<const char*>& types) {
    bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    for (std::size_t i = 0; out.size() + 12 <= size; ++i) {
        put32be(out, 0);
        const char* t = types[i % types.size()];
        out.insert(out.end(), t, t + 4);
        put32be(out, 0);
    }
    return out;
}

// A RIFF WEBP file of `size` bytes: a VP8X chunk, then empty chunks of the
// given names.
bytes webp_of_chunks(std::size_t size, const std::vector<const char*>& names) {
    bytes out = {'R', 'I', 'F', 'F', 0,   0,   0,  0, 'W', 'E',
                 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0,   0};
    out.resize(out.size() + 10, 0);
    for (std::size_t i = 0; out.size() + 8 <= size; ++i) {
        const char* n = names[i % names.size()];
        out.insert(out.end(), n, n + 4);
        out.insert(out.end(), {0, 0, 0, 0});
    }
    const auto riff = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(riff >> (8 * i));
    return out;
}

// A TIFF structure of several directories, laid out in order after the
// header: each directory's out-of-line values follow it. An entry names a
// directory (`to`), a list of directories (SubIFDs) or bytes of its own.
struct tiff_entry {
    std::uint16_t tag, type;
    std::uint32_t count, value = 0;
    int to = -1;              // the value is this directory's offset (`to_tail`: the tail's)
    std::vector<int> to_all;  // the value is the offset of a list of these directories' offsets
    bytes data;               // out-of-line value (more than four bytes)
};
struct tiff_dir {
    std::vector<tiff_entry> entries;
    int next = -1;  // the directory the link names
};

tiff_entry value(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t v) {
    return {tag, type, count, v, -1, {}, {}};
}
tiff_entry pointer(std::uint16_t tag, int to) {
    return {tag, 4, 1, 0, to, {}, {}};
}
tiff_entry pointers(std::uint16_t tag, std::vector<int> to) {
    const auto n = static_cast<std::uint32_t>(to.size());
    return {tag, 4, n, 0, -1, std::move(to), {}};
}
tiff_entry blob(std::uint16_t tag, std::uint16_t type, std::uint32_t count, bytes data) {
    return {tag, type, count, 0, -1, {}, std::move(data)};
}

std::size_t value_size(const tiff_entry& e) {
    return !e.to_all.empty() ? 4 * e.to_all.size() : e.data.size();
}

constexpr int to_tail = -2;

// The directories, then `tail`.
bytes build_tiff(const std::vector<tiff_dir>& dirs, const bytes& tail = {}) {
    std::vector<std::uint32_t> at(dirs.size());
    std::uint32_t pos = 8;
    for (std::size_t d = 0; d < dirs.size(); ++d) {
        at[d] = pos;
        pos += static_cast<std::uint32_t>(2 + 12 * dirs[d].entries.size() + 4);
        for (const tiff_entry& e : dirs[d].entries) {
            if (value_size(e) > 4) pos += static_cast<std::uint32_t>((value_size(e) + 1) / 2 * 2);
        }
    }
    bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    for (const tiff_dir& d : dirs) {
        std::uint32_t data_at =
            static_cast<std::uint32_t>(out.size() + 2 + 12 * d.entries.size() + 4);
        bytes values;
        put16le(out, static_cast<std::uint32_t>(d.entries.size()));
        for (const tiff_entry& e : d.entries) {
            put16le(out, e.tag);
            put16le(out, e.type);
            put32le(out, e.count);
            bytes v = e.data;
            if (!e.to_all.empty()) {
                v.clear();
                for (const int t : e.to_all) put32le(v, at[static_cast<std::size_t>(t)]);
            }
            if (e.to == to_tail) {
                put32le(out, pos);
            } else if (e.to >= 0) {
                put32le(out, at[static_cast<std::size_t>(e.to)]);
            } else if (v.size() > 4) {
                put32le(out, data_at);
                values.insert(values.end(), v.begin(), v.end());
                if (v.size() % 2 != 0) values.push_back(0);
                data_at += static_cast<std::uint32_t>((v.size() + 1) / 2 * 2);
            } else if (!v.empty()) {
                v.resize(4, 0);
                out.insert(out.end(), v.begin(), v.end());
            } else {
                put32le(out, e.value);
            }
        }
        put32le(out, d.next >= 0 ? at[static_cast<std::size_t>(d.next)] : 0);
        out.insert(out.end(), values.begin(), values.end());
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

bytes rationals(std::initializer_list<std::uint32_t> parts) {
    bytes b;
    for (const std::uint32_t p : parts) {
        put32le(b, p);
        put32le(b, 1);
    }
    return b;
}

// A GPS directory with a position: 48 8 0 N, 11 34 0 E.
tiff_dir gps_dir() {
    return {{value(1, 2, 2, 'N'), blob(2, 5, 3, rationals({48, 8, 0})), value(3, 2, 2, 'E'),
             blob(4, 5, 3, rationals({11, 34, 0}))},
            -1};
}

tiff_dir dir_of(std::vector<tiff_entry> entries, int next = -1) {
    return {std::move(entries), next};
}

tiff_entry make_entry() {
    return blob(0x010F, 2, 6, {'M', 'a', 'k', 'e', 'r', 0});
}

// An APP1 EXIF segment holding `payload` after its identifier.
bytes app1_exif(const bytes& payload) {
    bytes seg = {0xFF, 0xE1};
    put16be(seg, static_cast<std::uint32_t>(payload.size() + 8));
    const char id[] = "Exif\0\0";
    seg.insert(seg.end(), id, id + 6);
    seg.insert(seg.end(), payload.begin(), payload.end());
    return seg;
}

// A photo: the segments, then a scan of `image` bytes.
bytes photo_of(const std::vector<bytes>& segments, std::size_t image) {
    bytes out = {0xFF, 0xD8};
    for (const bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
    const std::uint8_t sos[] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    out.insert(out.end(), sos, sos + sizeof sos);
    for (std::size_t i = 0; i < image; ++i) out.push_back(static_cast<std::uint8_t>(i * 13 % 251));
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

// GPS positions where a reader finds them and a walk of IFD0's pointers
// does not: each a photo of `image` bytes of scan.
std::vector<std::pair<std::string, bytes>> walk_cases(std::size_t image) {
    std::vector<std::pair<std::string, bytes>> cases;
    const auto one = [&](const char* name, const std::vector<tiff_dir>& dirs) {
        cases.emplace_back(name, photo_of({app1_exif(build_tiff(dirs))}, image));
    };
    // IFD0 names two SubIFDs, the first holding a GPS pointer.
    one("gps_in_a_subifd",
        {dir_of({make_entry(), pointers(0x014A, {1, 2})}), dir_of({pointer(0x8825, 3)}),
         dir_of({value(0x0100, 4, 1, 640)}), gps_dir()});
    // IFD0, IFD1, IFD2 by their links; IFD2 holds the GPS pointer.
    one("gps_in_ifd2", {dir_of({make_entry()}, 1), dir_of({value(0x0100, 4, 1, 160)}, 2),
                        dir_of({pointer(0x8825, 3)}), gps_dir()});
    // The Interop directory, named from the Exif directory, holds it.
    one("gps_in_interop",
        {dir_of({make_entry(), pointer(0x8769, 1)}),
         dir_of({value(0x9000, 7, 4, 0x30333230), pointer(0xA005, 2)}),
         dir_of({value(0x0001, 2, 4, 0x00383952), pointer(0x8825, 3)}), gps_dir()});
    // An Exif directory named from inside the Exif directory holds it.
    one("gps_in_nested_exif", {dir_of({make_entry(), pointer(0x8769, 1)}),
                               dir_of({value(0x9000, 7, 4, 0x30333230), pointer(0x8769, 2)}),
                               dir_of({pointer(0x8825, 3)}), gps_dir()});
    // One EXIF block over two consecutive APP1 segments, the GPS directory
    // in the second, which has no TIFF header of its own.
    {
        const bytes tiff = build_tiff({dir_of({make_entry(), pointer(0x8825, 1)}), gps_dir()});
        const std::size_t cut = 8 + 2 + 2 * 12 + 4;  // after IFD0
        cases.emplace_back(
            "exif_block_split_in_two",
            photo_of(
                {app1_exif(bytes(tiff.begin(), tiff.begin() + static_cast<std::ptrdiff_t>(cut))),
                 app1_exif(bytes(tiff.begin() + static_cast<std::ptrdiff_t>(cut), tiff.end()))},
                image));
    }
    // IFD1's thumbnail is a JPEG with an EXIF GPS position of its own.
    {
        const bytes thumb = photo_of(
            {app1_exif(build_tiff({dir_of({make_entry(), pointer(0x8825, 1)}), gps_dir()}))}, 600);
        const auto length = static_cast<std::uint32_t>(thumb.size());
        cases.emplace_back(
            "thumbnail_with_its_own_gps",
            photo_of(
                {app1_exif(build_tiff({dir_of({make_entry()}, 1),
                                       dir_of({value(0x0103, 3, 1, 6), pointer(0x0201, to_tail),
                                               value(0x0202, 4, 1, length)})},
                                      thumb))},
                image));
    }
    return cases;
}

// ---- HEIF ----

// An ISOBMFF box, and a full box (version and flags first).
bytes box_of(const char* type, const bytes& payload) {
    bytes b;
    put32be(b, static_cast<std::uint32_t>(payload.size() + 8));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
bytes full_box(const char* type, std::uint8_t version, const bytes& payload) {
    bytes b = {version, 0, 0, 0};
    b.insert(b.end(), payload.begin(), payload.end());
    return box_of(type, b);
}

struct heif_item {
    const char* type;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;  // offset in mdat's data, length
};

// A `meta` box: hdlr, iinf of infe version 3 and iloc version 2 (32-bit ids,
// 4-byte offsets and lengths), each extent at `base` plus its offset.
bytes heif_meta(const std::vector<heif_item>& items, std::uint32_t base) {
    bytes hdlr = {0, 0, 0, 0, 'p', 'i', 'c', 't'};
    hdlr.resize(hdlr.size() + 13, 0);
    bytes iinf;
    put32be(iinf, static_cast<std::uint32_t>(items.size()));
    bytes iloc = {0x44, 0x00};  // offset and length 4 bytes; no base offset, no index
    put32be(iloc, static_cast<std::uint32_t>(items.size()));
    for (std::uint32_t id = 1; id <= items.size(); ++id) {
        const heif_item& it = items[id - 1];
        bytes infe;
        put32be(infe, id);
        put16be(infe, 0);  // not protected
        infe.insert(infe.end(), it.type, it.type + 4);
        infe.push_back(0);  // no name
        const bytes b = full_box("infe", 3, infe);
        iinf.insert(iinf.end(), b.begin(), b.end());
        put32be(iloc, id);
        put16be(iloc, 0);  // construction method 0: in this file
        put16be(iloc, 0);  // data reference 0: this file
        put16be(iloc, static_cast<std::uint32_t>(it.extents.size()));
        for (const auto& [offset, length] : it.extents) {
            put32be(iloc, base + offset);
            put32be(iloc, length);
        }
    }
    bytes meta = full_box("hdlr", 0, hdlr);
    bytes pitm;
    put32be(pitm, 1);  // the first item is the primary image
    for (const bytes& b :
         {full_box("pitm", 1, pitm), full_box("iinf", 1, iinf), full_box("iloc", 2, iloc)})
        meta.insert(meta.end(), b.begin(), b.end());
    return full_box("meta", 0, meta);
}

// ftyp, meta, an mdat holding `data` (where the extents point), then `tail`.
bytes heif_file(const std::vector<heif_item>& items, const bytes& data, const bytes& tail = {}) {
    bytes out =
        box_of("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
    const auto base =
        static_cast<std::uint32_t>(out.size() + heif_meta(items, 0).size() + 8);  // mdat's data
    const bytes meta = heif_meta(items, base);
    const bytes mdat = box_of("mdat", data);
    for (const bytes* b : {&meta, &mdat, &tail}) out.insert(out.end(), b->begin(), b->end());
    return out;
}

// An Exif item's bytes: the 4-byte offset to the TIFF header (0), then TIFF
// data with Make and a GPS position.
bytes exif_item_bytes() {
    bytes b = {0, 0, 0, 0};
    const bytes tiff = build_tiff({dir_of({make_entry(), pointer(0x8825, 1)}), gps_dir()});
    b.insert(b.end(), tiff.begin(), tiff.end());
    return b;
}

std::vector<std::pair<std::string, bytes>> heif_cases(std::size_t big) {
    std::vector<std::pair<std::string, bytes>> cases;
    const bytes exif = exif_item_bytes();
    const auto exif_len = static_cast<std::uint32_t>(exif.size());
    // The Exif item first, then the file filled with the smallest top-level
    // boxes: every box header is a step of the walk that proves where the
    // strip writes.
    {
        bytes data = {0x5A};
        data.insert(data.end(), exif.begin(), exif.end());
        bytes file = heif_file({{"hvc1", {{0, 1}}}, {"Exif", {{1, exif_len}}}}, data);
        const bytes free_box = box_of("free", {});
        while (file.size() + free_box.size() <= big)
            file.insert(file.end(), free_box.begin(), free_box.end());
        cases.emplace_back("heif_top_level_free_boxes", std::move(file));
    }
    // A meta box of as many items as fit, each one byte of the mdat, the
    // Exif item last: iinf, iloc and the overlap test take every one.
    {
        const std::size_t per_item = 23 + 18 + 1;  // infe, iloc entry, its byte of data
        const std::size_t n = (big - 256 - exif.size()) / per_item;
        std::vector<heif_item> items(n, heif_item{"hvc1", {}});
        for (std::size_t i = 0; i < n; ++i) items[i].extents = {{static_cast<std::uint32_t>(i), 1}};
        items.push_back({"Exif", {{static_cast<std::uint32_t>(n), exif_len}}});
        bytes data(n, 0x5A);
        data.insert(data.end(), exif.begin(), exif.end());
        cases.emplace_back("heif_meta_of_many_items", heif_file(items, data));
    }
    // As many items as the walk takes, each one byte, the file filled with
    // image data: the most a private strip makes inert.
    {
        const std::size_t n = 16383;
        std::vector<heif_item> items(n, heif_item{"hvc1", {}});
        for (std::size_t i = 0; i < n; ++i) items[i].extents = {{static_cast<std::uint32_t>(i), 1}};
        items.push_back({"Exif", {{static_cast<std::uint32_t>(n), exif_len}}});
        bytes data(n, 0x5A);
        data.insert(data.end(), exif.begin(), exif.end());
        bytes file = heif_file(items, data);
        if (file.size() + 8 < big) {
            const bytes mdat = box_of("mdat", bytes(big - file.size() - 8, 0x33));
            file.insert(file.end(), mdat.begin(), mdat.end());
        }
        cases.emplace_back("heif_meta_of_16384_items", std::move(file));
    }
    // One Exif item of the most extents iloc holds (two bytes each, stored
    // last to first in the mdat), the file filled with image data.
    {
        const std::size_t extents = std::min<std::size_t>(65535, big / 64);
        bytes payload = exif;
        payload.resize(extents * 2, 0);
        bytes data(payload.size());
        heif_item it{"Exif", {}};
        for (std::size_t k = 0; k < extents; ++k) {
            const std::size_t at = (extents - 1 - k) * 2;
            data[at] = payload[2 * k];
            data[at + 1] = payload[2 * k + 1];
            it.extents.emplace_back(static_cast<std::uint32_t>(at), 2);
        }
        data.push_back(0x5A);  // the primary image's byte
        bytes file =
            heif_file({{"hvc1", {{static_cast<std::uint32_t>(data.size() - 1), 1}}}, it}, data);
        if (file.size() + 8 < big) {
            bytes image(big - file.size() - 8);
            for (std::size_t i = 0; i < image.size(); ++i)
                image[i] = static_cast<std::uint8_t>(i * 13 % 251);
            const bytes mdat = box_of("mdat", image);
            file.insert(file.end(), mdat.begin(), mdat.end());
        }
        cases.emplace_back("heif_exif_of_65535_extents", std::move(file));
    }
    return cases;
}

// A GIF of a 1x1 screen, then `unit` a million times (a million tiny
// extensions and more), then an image whose data, in sub-blocks of 255
// bytes, fills the file to `size` bytes, and the trailer.
bytes gif_of(std::size_t size, const bytes& unit) {
    bytes f = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    for (int i = 0; i < 1'000'000 && f.size() + unit.size() + 32 <= size; ++i)
        f.insert(f.end(), unit.begin(), unit.end());
    const bytes descriptor = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2};
    f.insert(f.end(), descriptor.begin(), descriptor.end());
    while (f.size() + 256 + 2 <= size) {
        f.push_back(255);
        f.insert(f.end(), 255, 0x11);
    }
    f.push_back(0);
    f.push_back(0x3B);
    return f;
}

// A JPEG XL container: the signature and ftyp, then `unit` (whole boxes)
// repeated to `size` bytes less a codestream box at the end.
bytes jxl_of(std::size_t size, const bytes& unit) {
    bytes f = {0,   0,   0,   0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0,   0,   0,   20,
               'f', 't', 'y', 'p',  'j', 'x', 'l', ' ', 0,    0,    0,    0,    'j', 'x', 'l', ' '};
    const bytes codestream = {0, 0, 0, 12, 'j', 'x', 'l', 'c', 0xFF, 0x0A, 0xFA, 0};
    while (f.size() + unit.size() + codestream.size() <= size)
        f.insert(f.end(), unit.begin(), unit.end());
    f.insert(f.end(), codestream.begin(), codestream.end());
    return f;
}

struct hostile_input {
    std::string name;
    bytes data;
    bool png = false;
    bool answer_in_head = false;  // a read's answer lies in the first 64 KiB
    const char* ext = nullptr;    // the file's extension, when not .png or .jpg
};

std::vector<hostile_input> make_inputs(std::size_t big) {
    std::vector<hostile_input> in;
    const auto entries = [](std::uint32_t n, std::array<std::uint32_t, 4> e) {
        return std::vector<std::array<std::uint32_t, 4>>(n, e);
    };
    // IFD0 of Exif pointers, all naming IFD0 itself.
    in.push_back({"ifd0_exif_pointers_to_itself",
                  jpeg({exif_segment(entries(max_entries, {0x8769, 4, 1, 8}), {})})});
    // GPS pointers alternating between two large GPS directories.
    {
        const std::uint32_t pointers = max_entries / 2;
        const std::uint32_t dir_entries = (max_entries - pointers) / 2 - 1;
        const std::uint32_t first = 8 + 2 + 12 * pointers + 4;
        const std::uint32_t second = first + 2 + 12 * dir_entries;
        std::vector<std::array<std::uint32_t, 4>> ifd0;
        for (std::uint32_t i = 0; i < pointers; ++i)
            ifd0.push_back({0x8825, 4, 1, i % 2 == 0 ? first : second});
        bytes dirs;
        for (int d = 0; d < 2; ++d) {
            put16le(dirs, dir_entries);
            for (std::uint32_t i = 0; i < dir_entries; ++i) {
                put16le(dirs, 1);  // GPSLatitudeRef "S"
                put16le(dirs, 2);
                put32le(dirs, 2);
                put32le(dirs, 'S');
            }
        }
        in.push_back({"gps_pointers_alternating", jpeg({exif_segment(ifd0, dirs)})});
    }
    // GPS pointers naming offsets two bytes into a table of entries: each
    // names a directory of its own, thousands of entries long, all sharing
    // their entries with the others.
    {
        const std::uint32_t pointers = 2600, region_entries = 2600;
        const std::uint32_t region = 8 + 2 + 12 * pointers + 4;
        std::vector<std::array<std::uint32_t, 4>> ifd0;
        for (std::uint32_t k = 0; k < pointers; ++k)
            ifd0.push_back({0x8825, 4, 1, region + 12 * k + 2});
        bytes table;
        for (std::uint32_t i = 0; i < region_entries; ++i) {
            put16le(table, 1);                       // a GPS tag
            put16le(table, region_entries - i - 1);  // read two bytes on: a directory's count
            put16le(table, 2);                       // ... its entries' tag and type
            put16le(table, 5);
            put32le(table, 3);
        }
        const bytes seg = exif_segment(ifd0, table);
        in.push_back({"gps_directories_overlapping", jpeg({seg})});
        in.push_back({"segments_of_overlapping_gps", jpeg({seg}, big)});
    }
    // EXIF segments of Make entries that each name the whole segment.
    in.push_back({"exif_segments_of_wide_makes",
                  jpeg({exif_segment(entries(max_entries / 2, {0x010F, 2, 0xFFFFFFFF, 0}),
                                     bytes(max_entries / 2 * 12, 0x41))},
                       big)});
    in.push_back({"jpeg_4_byte_app0_segments", jpeg({{0xFF, 0xE0, 0x00, 0x02}}, big)});
    in.push_back({"jpeg_standalone_markers", jpeg({{0xFF, 0x01}}, big)});
    in.push_back({"jpeg_fill_bytes", jpeg({bytes(big - 4, 0xFF)})});
    in.push_back({"jpeg_junk_bytes", jpeg({bytes(big - 4, 0x00)})});
    // The smallest EXIF segments between the smallest other segments: every
    // other range of the output breaks.
    in.push_back(
        {"jpeg_tiny_exif_between_app0",
         jpeg({{0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 'i', 'f', 0, 0, 0xFF, 0xE0, 0x00, 0x02}}, big)});
    // 60 MiB of the smallest EXIF segments that each name a GPS directory.
    in.push_back(
        {"small_exif_segments_with_gps",
         jpeg({app1_exif(build_tiff({dir_of({pointer(0x8825, 1)}), gps_dir()}))}, big / 16 * 15)});
    for (auto& [name, data] : walk_cases(big / 16))
        in.push_back({name, std::move(data), false, true});
    in.push_back({"png_empty_chunks", png_of_chunks(big, {"abCd"}), true});
    in.push_back({"png_kept_and_removed_chunks", png_of_chunks(big, {"abCd", "tEXt"}), true});
    in.push_back({"webp_empty_chunks", webp_of_chunks(big, {"abCd"}), false, false, ".webp"});
    in.push_back({"webp_kept_and_removed_chunks", webp_of_chunks(big, {"abCd", "EXIF", "XMP "}),
                  false, false, ".webp"});
    // GIF: a million of the smallest comments, and of the smallest kept
    // extension between them, before 60 MiB of image data.
    in.push_back(
        {"gif_million_comments", gif_of(big, {0x21, 0xFE, 1, 'x', 0}), false, true, ".gif"});
    in.push_back({"gif_million_kept_and_removed",
                  gif_of(big, {0x21, 0x01, 1, 'x', 0, 0x21, 0xFE, 1, 'x', 0}), false, true,
                  ".gif"});
    // JPEG XL: empty boxes of no known kind, and the smallest Exif boxes
    // (a TIFF header naming no directory) between them.
    in.push_back(
        {"jxl_empty_boxes", jxl_of(big, {0, 0, 0, 8, 'a', 'b', 'C', 'd'}), false, false, ".jxl"});
    in.push_back({"jxl_kept_and_removed_boxes",
                  jxl_of(big, {0,   0,   0, 8, 'a', 'b', 'C', 'd', 0,  0, 0, 20, 'E', 'x',
                               'i', 'f', 0, 0, 0,   0,   'I', 'I', 42, 0, 8, 0,  0,   0}),
                  false, false, ".jxl"});
    for (auto& [name, data] : heif_cases(big))
        in.push_back({name, std::move(data), false, name == "heif_top_level_free_boxes", ".heic"});
    {
        bytes zeros(big, 0);
        const std::uint8_t sig[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        std::copy(sig, sig + 8, zeros.begin());
        in.push_back({"png_zeros", std::move(zeros), true});
    }
    return in;
}

struct file_guard {
    int fd;
    ~file_guard() {
        if (fd >= 0) ::close(fd);
    }
};

// The floor of a read: open, read the whole file into a buffer allocated
// (and faulted in) once, close.
bool read_whole(const char* path, std::vector<std::uint8_t>& buf) {
    const file_guard in{::open(path, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return false;
    const off_t size = ::lseek(in.fd, 0, SEEK_END);
    if (size < 0 || static_cast<std::size_t>(size) > buf.size()) return false;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(size)) {
        const ssize_t r = ::pread(in.fd, buf.data() + done, static_cast<std::size_t>(size) - done,
                                  static_cast<off_t>(done));
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// The floors of a strip: the whole file copied into a new file, by the kernel
// or through a 1 MiB buffer.
bool copy_by_kernel(const char* from, const char* to) {
    const file_guard in{::open(from, O_RDONLY | O_CLOEXEC)};
    const file_guard out{::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (in.fd < 0 || out.fd < 0) return false;
    for (;;) {
        const ssize_t r = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
        if (r == 0) return true;
        if (r < 0) return false;
    }
}

bool copy_by_buffer(const char* from, const char* to) {
    static std::vector<std::uint8_t> buf(mib);
    const file_guard in{::open(from, O_RDONLY | O_CLOEXEC)};
    const file_guard out{::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (in.fd < 0 || out.fd < 0) return false;
    for (;;) {
        const ssize_t r = ::read(in.fd, buf.data(), buf.size());
        if (r == 0) return true;
        if (r < 0 || ::write(out.fd, buf.data(), static_cast<std::size_t>(r)) != r) return false;
    }
}

// The median time of `call`, with `prepare` run untimed before each call.
double median_ms(const std::function<void()>& prepare, const std::function<void()>& call,
                 int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        call();
        t.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // The directory comes first: an option there is a mistake, not a name to create.
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: photometa_hostile DIR [--smoke] [--only NAME] [--keep]\n");
        return 2;
    }
    const fs::path dir = argv[1];
    bool smoke = false;
    bool keep = false;
    std::string only;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") smoke = true;
        if (arg == "--keep") keep = true;
        if (arg == "--only" && i + 1 < argc) only = argv[++i];
    }
    const std::size_t big = smoke ? 256 * 1024 : 64 * mib;
    const int runs = smoke ? 1 : 7;
    fs::create_directories(dir);

    // floor: a plain copy of the file (strips) or reading it whole (reads);
    // "<=3x" compares with it; "<=1ms" applies to reads of the first 64 KiB.
    std::printf("%-30s %-13s %10s %10s %7s  %-5s %-5s %s\n", "input", "call", "ms", "floor ms",
                "ratio", "<=3x", "<=1ms", "answer");
    bool all_within = true;
    int over = 0;  // rows over a bound
    const std::vector<hostile_input> inputs = make_inputs(big);
    std::size_t largest = 0;
    for (const hostile_input& input : inputs) largest = std::max(largest, input.data.size());
    std::vector<std::uint8_t> read_buffer(largest, 1);  // faulted in here, once
    for (const hostile_input& input : inputs) {
        if (!only.empty() && input.name.find(only) == std::string::npos) continue;
        const std::string path = (dir / (input.name + (input.ext   ? input.ext
                                                       : input.png ? ".png"
                                                                   : ".jpg")))
                                     .string();
        const std::string out = (dir / "out").string();
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr) return 1;
            std::fwrite(input.data.data(), 1, input.data.size(), f);
            std::fclose(f);
        }
        // Every strip and copy writes a new file, as the floor does.
        const auto fresh_output = [&] { fs::remove(out); };
        const auto nothing = [] {};
        const double copy =
            std::min(median_ms(
                         fresh_output, [&] { copy_by_kernel(path.c_str(), out.c_str()); }, runs),
                     median_ms(
                         fresh_output, [&] { copy_by_buffer(path.c_str(), out.c_str()); }, runs));
        const double read = median_ms(
            nothing, [&] { read_whole(path.c_str(), read_buffer); }, runs);
        const bool head_only = input.answer_in_head || input.data.size() <= 64 * 1024;
        struct call {
            std::string name;
            std::function<int()> run;
            bool strip;
        };
        std::vector<call> calls;
        if (!input.png) {
            calls.push_back({"read", [&] { return exif_read(path.c_str()) ? 0 : -1; }, false});
            calls.push_back({"has_gps", [&] { return exif_has_gps(path.c_str()); }, false});
        }
        for (const int level : {0, 1, 2, 3}) {
            static const char* names[] = {"strip all", "strip gps", "strip gps+dev",
                                          "strip private"};
            calls.push_back({names[level],
                             [&, level] { return exif_strip(path.c_str(), out.c_str(), level); },
                             true});
        }
        for (const call& c : calls) {
            // The answer of one untimed call: a strip that refuses the file
            // (-1) is timed as well, since a refusal costs its walk too.
            if (c.strip) fresh_output();
            const int answer = c.run();
            const double ms = median_ms(
                c.strip ? std::function<void()>{fresh_output} : std::function<void()>{nothing},
                [&] { (void)c.run(); }, runs);
            const double floor = c.strip ? copy : read;
            const double ratio = ms / floor;
            const bool head_read = !c.strip && head_only;
            const bool within = ratio <= 3;
            const bool fast = ms <= 1.0;
            const bool row_within = within && (!head_read || fast);
            all_within = all_within && row_within;
            if (!row_within) ++over;
            const char* three = smoke ? "-" : within ? "yes" : "NO";
            const char* one = smoke || !head_read ? "-" : fast ? "yes" : "NO";
            std::printf("%-30s %-13s %10.3f %10.3f %6.2fx  %-5s %-5s %d\n", input.name.c_str(),
                        c.name.c_str(), ms, floor, ratio, three, one, answer);
        }
        if (!keep) fs::remove(path);
        fs::remove(out);
    }
    if (!smoke && all_within) std::printf("\nevery row within its bounds\n");
    if (!smoke && !all_within) std::printf("\n%d rows over a bound (marked NO)\n", over);
    if (!keep) fs::remove_all(dir);
    return 0;
}
