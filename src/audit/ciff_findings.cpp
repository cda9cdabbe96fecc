// The audit of a Canon CIFF block (a JPEG's APP0 segment "II...HEAPJPGM"):
// a heap of records whose table stands at its end, records of two kinds
// holding further heaps. Readers show its make, model, owner, serial number
// and time.
#include <array>

#include "audit/internal.h"

namespace photometa::audit {
namespace {

// Walks a CIFF block from its outermost heap inwards and turns the records it knows into findings.
// audit_ciff takes the byte order and the heap's start from the header; heap then finds each
// table, descends into nested heaps and hands other values to value, which looks them up in
// ciff_tags. Positions are offsets into the whole block, while those stored in a heap count from
// that heap's start. A part that does not fit becomes an unreadable finding, and the walk goes on
// after it.
inline constexpr std::string_view source_name = "CIFF";
inline constexpr std::uint64_t record_size = 10;    // tag, size, offset
inline constexpr std::uint16_t in_record = 0x4000;  // the value is the record's 8 bytes
inline constexpr std::uint16_t location_bits = 0xC000;
// These bits stay part of the id, so the id alone tells how to read a value: 0x180B & 0x3800 is
// 0x1800, a number.
inline constexpr std::uint16_t type_bits = 0x3800;
inline constexpr std::uint16_t type_heap_a = 0x2800;
inline constexpr std::uint16_t type_heap_b = 0x3000;
inline constexpr std::uint16_t tag_make_model = 0x080A;
inline constexpr std::uint16_t tag_ascii_id = 0x0800;   // texts; others are numbers or bytes
inline constexpr std::uint16_t tag_number_id = 0x1800;  // 32-bit numbers
// Heaps in heaps: real files nest three deep.
inline constexpr int max_heap_depth = 8;

struct ciff_tag {
    std::uint16_t id;
    audit_category category;
    std::string_view name;
};

// Ids are listed without their location bits. Make and model are missing here because one record
// gives two findings, which value handles itself.
constexpr std::array ciff_tags{
    ciff_tag{0x0805, audit_category::text, "UserComment"},
    ciff_tag{0x080B, audit_category::device, "FirmwareVersion"},
    ciff_tag{0x0810, audit_category::device, "OwnerName"},
    ciff_tag{0x0816, audit_category::text, "OriginalFileName"},
    ciff_tag{0x180B, audit_category::device, "SerialNumber"},
    ciff_tag{0x180E, audit_category::time, "DateTimeOriginal"},
};

struct ciff_walk {
    const context& ctx;
    byte_view block;
    bool big_endian;
    std::uint64_t records = 0;  // over the whole block: bounded by its size

    // v holds the bytes to decode, while at and n give the place to report: the whole 10-byte
    // record when the value sits in it, else the data itself. An id not in the table adds nothing.
    void value(std::uint16_t id, byte_view v, const std::uint8_t* at, std::uint64_t n) const {
        if (id == tag_make_model) {
            // Two texts, each ending in a NUL.
            std::uint64_t cut = 0;
            while (cut < v.size && v.data[cut] != 0) ++cut;
            ctx.add(audit_category::device, source_name, "Make", display_text(v.data, cut), at, n);
            const byte_view model = v.sub(cut + 1, v.size);
            ctx.add(audit_category::device, source_name, "Model",
                    display_text(model.data, model.size), at, n);
            return;
        }
        for (const ciff_tag& t : ciff_tags) {
            if (t.id != id) continue;
            // A number needs four bytes; a shorter value falls back to text. Of the 8 bytes held
            // in a record, only the first four are read.
            const bool number = (id & type_bits) == tag_number_id;
            std::string text = number && v.size >= 4 ? std::to_string(v.u32(0, big_endian))
                                                     : display_text(v.data, v.size);
            ctx.add(t.category, source_name, std::string(t.name), std::move(text), at, n);
        }
    }

    // The heap [start, end) of the block.
    void heap(std::uint64_t start, std::uint64_t end, int depth) {
        // Ends this heap only: the caller's loop goes on with its next record.
        const auto broken = [&](std::string_view why) {
            ctx.unreadable(audit_category::device, source_name, "heap", why, block.at(start),
                           end - start);
        };
        if (depth > max_heap_depth) return broken("nested too deep");
        // Room for the 2-byte count and the 4-byte table offset. Testing this first also keeps end
        // - 4 from wrapping below zero.
        if (end - start < 6) return broken("too short");
        const std::uint64_t table = start + block.u32(end - 4, big_endian);
        if (table < start || table + 2 > end - 4) return broken("its table lies outside it");
        const std::uint64_t count = block.u16(table, big_endian);
        if (table + 2 + count * record_size > end - 4) return broken("its table runs past it");
        // Records may point at the same nested heap again and again, so depth alone does not bound
        // the work. The total does: a 1000-byte block allows 101 records, and once past that every
        // further heap is refused.
        records += count;
        if (records > block.size / record_size + 1) return broken("more records than it holds");
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t r = table + 2 + i * record_size;
            const std::uint16_t tag = block.u16(r, big_endian);
            // For example, tag 0x580B has location bits 0x4000 and id 0x180B, a serial number held
            // in the record.
            const std::uint16_t id = tag & static_cast<std::uint16_t>(~location_bits);
            const std::uint8_t* at = block.at(r);
            if ((tag & location_bits) == in_record) {
                value(id, block.sub(r + 2, 8), at, record_size);
                continue;
            }
            const std::uint64_t size = block.u32(r + 2, big_endian);
            const std::uint64_t off = start + block.u32(r + 6, big_endian);
            // Testing off first keeps end - off from wrapping. It also guarantees that a nested
            // heap lies inside its parent with its start no later than its end, which heap relies
            // on.
            if (off > end || size > end - off) {
                ctx.unreadable(audit_category::device, source_name, "record",
                               "its data lies outside its heap", at, record_size);
                continue;
            }
            const std::uint16_t type = tag & type_bits;
            if (type == type_heap_a || type == type_heap_b) {
                heap(off, off + size, depth + 1);
            } else if (id == tag_make_model || (id & type_bits) == tag_ascii_id ||
                       (id & type_bits) == tag_number_id) {
                value(id, block.sub(off, size), block.at(off), size);
            }
        }
    }
};

}  // namespace

bool is_ciff(byte_view data) noexcept {
    return (data.equals(0, "II") || data.equals(0, "MM")) && data.equals(6, "HEAP");
}

void audit_ciff(const context& ctx, byte_view block) {
    const bool be = block.equals(0, "MM");
    const std::uint64_t header = block.u32(2, be);
    // The header takes at least 14 bytes: byte order, its own length, and eight bytes of
    // signature. A length equal to the block's size passes here, and heap then reports the empty
    // heap as too short.
    if (header < 14 || header > block.size) {
        ctx.unreadable(audit_category::device, source_name, "header", "its heap lies outside it",
                       block.data, block.size);
        return;
    }
    ciff_walk{ctx, block, be}.heap(header, block.size, 0);
}

}  // namespace photometa::audit
