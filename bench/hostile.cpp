// Hostile inputs against their cost bounds: every call on a file of up to
// 64 MiB costs at most 3x a plain copy of it (strips) or 3x reading it
// (reads and GPS tests), and a read whose answer lies in the first 64 KiB
// costs at most 1 ms. The inputs are made here, each built to make one walk
// work hard; the table shows each call's median beside its bound.
//
//   photometa_hostile DIR [--smoke] [--only NAME]
//
// DIR receives the inputs and outputs and is emptied at the end. --smoke makes
// small inputs and runs each row once, for the test run; it judges nothing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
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

struct hostile_input {
    std::string name;
    bytes data;
    bool png = false;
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
    in.push_back({"png_empty_chunks", png_of_chunks(big, {"abCd"}), true});
    in.push_back({"png_kept_and_removed_chunks", png_of_chunks(big, {"abCd", "tEXt"}), true});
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

// The floor of a read: open, read the whole file, close.
bool read_whole(const char* path) {
    const file_guard in{::open(path, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return false;
    const off_t size = ::lseek(in.fd, 0, SEEK_END);
    const std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[static_cast<std::size_t>(size)]);
    return ::pread(in.fd, buf.get(), static_cast<std::size_t>(size), 0) == size;
}

// The floor of a strip: the whole file copied to a new file through a buffer.
bool copy_whole(const char* from, const char* to) {
    static std::vector<std::uint8_t> buf(1 << 20);
    const file_guard in{::open(from, O_RDONLY | O_CLOEXEC)};
    const file_guard out{::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (in.fd < 0 || out.fd < 0) return false;
    for (;;) {
        const ssize_t r = ::read(in.fd, buf.data(), buf.size());
        if (r == 0) return true;
        if (r < 0 || ::write(out.fd, buf.data(), static_cast<std::size_t>(r)) != r) return false;
    }
}

double median_ms(const std::function<void()>& call, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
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
    if (argc < 2) {
        std::fprintf(stderr, "usage: photometa_hostile DIR [--smoke]\n");
        return 2;
    }
    const fs::path dir = argv[1];
    bool smoke = false;
    std::string only;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") smoke = true;
        if (arg == "--only" && i + 1 < argc) only = argv[++i];
    }
    const std::size_t big = smoke ? 256 * 1024 : 64 * mib;
    const int runs = smoke ? 1 : 7;
    fs::create_directories(dir);

    // floor: a plain copy of the file (strips) or reading it whole (reads);
    // "<=3x" compares with it; "<=1ms" applies to reads of the first 64 KiB.
    std::printf("%-30s %-13s %10s %10s %7s  %-5s %s\n", "input", "call", "ms", "floor ms", "ratio",
                "<=3x", "<=1ms");
    bool all_within = true;
    for (const hostile_input& input : make_inputs(big)) {
        if (!only.empty() && input.name.find(only) == std::string::npos) continue;
        const std::string path = (dir / (input.name + (input.png ? ".png" : ".jpg"))).string();
        const std::string out = (dir / "out").string();
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr) return 1;
            std::fwrite(input.data.data(), 1, input.data.size(), f);
            std::fclose(f);
        }
        const double copy = median_ms([&] { copy_whole(path.c_str(), out.c_str()); }, runs);
        const double read = median_ms([&] { read_whole(path.c_str()); }, runs);
        const bool head_only = input.data.size() <= 64 * 1024;
        struct call {
            const char* name;
            std::function<void()> run;
            bool strip;
        };
        std::vector<call> calls;
        if (!input.png) {
            calls.push_back({"read", [&] { (void)exif_read(path.c_str()); }, false});
            calls.push_back({"has_gps", [&] { (void)exif_has_gps(path.c_str()); }, false});
        }
        for (const int level : {0, 1, 2, 3}) {
            static const char* names[] = {"strip all", "strip gps", "strip gps+dev",
                                          "strip private"};
            calls.push_back({names[level],
                             [&, level] { (void)exif_strip(path.c_str(), out.c_str(), level); },
                             true});
        }
        for (const call& c : calls) {
            const double ms = median_ms(c.run, runs);
            const double floor = c.strip ? copy : read;
            const double ratio = ms / floor;
            const bool head_read = !c.strip && head_only;
            const bool within = ratio <= 3;
            const bool fast = ms <= 1.0;
            all_within = all_within && within && (!head_read || fast);
            const char* three = smoke ? "-" : within ? "yes" : "NO";
            const char* one = smoke || !head_read ? "-" : fast ? "yes" : "NO";
            std::printf("%-30s %-13s %10.3f %10.3f %6.2fx  %-5s %s\n", input.name.c_str(), c.name,
                        ms, floor, ratio, three, one);
        }
        fs::remove(path);
        fs::remove(out);
    }
    if (!smoke)
        std::printf("\n%s\n", all_within ? "every row within its bounds" : "rows over a bound: NO");
    fs::remove_all(dir);
    return 0;
}
