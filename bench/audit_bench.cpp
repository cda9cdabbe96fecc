// The audit's cost per photo beside the two floors that bound it: reading
// the first 64 KiB (what a walk of the segments before the image data needs)
// and reading the whole file (what finding the end of the main image needs
// when no MPF index says where it is). One row per input; a copy of the
// 12 MP photo with an MPF index and an embedded preview shows the case where
// the index gives the end.
//
//   photometa_audit_bench --inputs DIR [--smoke]
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "audit/audit.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<std::uint8_t>;

// Reads the file through raw stream buffer iterators, so no byte is skipped or translated. A file
// that can't be opened gives an empty vector, not an error.
bytes slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// Appends the low 16 bits of `v`, high byte first; the casts drop anything above them. JPEG
// segment lengths, PNG chunk lengths and the "MM" TIFF data built here all use this byte order.
void put16(bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(bytes& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

// `main` with an APP2 MPF index right after its SOI naming `preview`,
// appended after the main image, as image 2.
bytes with_mpf(const bytes& main, const bytes& preview) {
    // Offset of the image list from the TIFF header: header 8, entry count 2, three entries of 12,
    // next-directory link 4, so 50.
    constexpr std::uint32_t entries_at = 8 + 2 + 3 * 12 + 4;
    // Builds the whole segment for a given main image size and preview offset. Both values fill
    // fixed 4-byte fields, so the segment's length doesn't depend on them.
    const auto segment = [&](std::uint32_t main_size, std::uint32_t offset2) {
        bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8};
        put16(tiff, 3);
        // Each row is tag, type, count, value. A value of up to four bytes sits in the entry
        // itself; the 32-byte image list doesn't fit, so its entry holds the offset `entries_at`.
        for (const auto& [tag, type, count, value] :
             {std::array<std::uint32_t, 4>{0xB000, 7, 4, 0x30313030},
              std::array<std::uint32_t, 4>{0xB001, 4, 1, 2},
              std::array<std::uint32_t, 4>{0xB002, 7, 32, entries_at}}) {
            put16(tiff, tag);
            put16(tiff, type);
            put32(tiff, count);
            put32(tiff, value);
        }
        put32(tiff, 0);
        // Two 16-byte records, each an attribute word, image size, image offset and a last word of
        // zero. The main image's offset stays 0; the preview's is `offset2`.
        for (const std::uint32_t v : {0x20030000u, main_size, 0u, 0u, 0x00010001u,
                                      static_cast<std::uint32_t>(preview.size()), offset2, 0u}) {
            put32(tiff, v);
        }
        bytes seg = {0xFF, 0xE2};
        // The length counts itself (2), the identifier (4) and the TIFF data (50 + 32 = 82), but
        // not the marker: 88, for a segment of 90 bytes.
        put16(seg, static_cast<std::uint32_t>(tiff.size() + 4 + 2));
        seg.insert(seg.end(), {'M', 'P', 'F', 0});
        seg.insert(seg.end(), tiff.begin(), tiff.end());
        return seg;
    };
    // The main image's recorded size must include the index segment itself, so a first build with
    // zeros measures the segment and a second one fills in the real numbers.
    const std::size_t seg_size = segment(0, 0).size();
    const auto main_size = static_cast<std::uint32_t>(main.size() + seg_size);
    // Offsets in the index count from its TIFF header, which lies after SOI (2), marker and length
    // (4) and identifier (4). The preview starts at `main_size` in the file, hence `main_size -
    // 10` in the index.
    const std::uint32_t tiff_at = 2 + 4 + 4;
    bytes out(main.begin(), main.begin() + 2);
    const bytes seg = segment(main_size, main_size - tiff_at);
    out.insert(out.end(), seg.begin(), seg.end());
    out.insert(out.end(), main.begin() + 2, main.end());
    out.insert(out.end(), preview.begin(), preview.end());
    return out;
}

// Makes a single read and returns what it gave, which is less than 64 KiB for a smaller file and 0
// on failure. The buffer is static, so only the first call pays for allocating it.
std::size_t read_head(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    static std::vector<char> buf(64 * 1024);
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Allocates a buffer of the file's size on each call, so that cost is part of the time. Returns
// the bytes read, which fall short of the size if a read fails or the file ends early.
std::size_t read_whole(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<char> buf(static_cast<std::size_t>(std::max<off_t>(size, 0)));
    std::size_t done = 0;
    // pread may return less than asked, so the loop goes on from `done`. It takes its own offset,
    // so the position lseek left at the end of the file doesn't matter.
    while (done < buf.size()) {
        const ssize_t n =
            ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done;
}

// The median of `runs` timed calls, in microseconds.
double median_us(int runs, const std::function<void()>& call) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call();
        t.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--inputs") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            // An unknown option, or `--inputs` without a value, clears `dir` so that the check
            // below prints the usage, even if a directory was given earlier.
            dir.clear();
            break;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: %s --inputs DIR [--smoke]\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (const char* name : {"small.jpg", "12mp.jpg", "large.jpg", "12mp.png", "small.png"}) {
        if (fs::exists(fs::path(dir) / name)) inputs.push_back(fs::path(dir) / name);
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "audit bench: no inputs in %s (run bench/make-inputs)\n", dir.c_str());
        return 2;
    }
    // The MPF variant of the largest JPEG, with the small photo as its preview.
    const fs::path scratch =
        fs::temp_directory_path() / ("photometa-audit-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    // Tried from largest to smallest; the break after the first one found means at most one
    // variant is made.
    for (const char* big : {"large.jpg", "12mp.jpg", "small.jpg"}) {
        const fs::path main = fs::path(dir) / big;
        if (!fs::exists(main)) continue;
        const bytes data = with_mpf(slurp(main), slurp(fs::path(dir) / "small.jpg"));
        const fs::path out = scratch / (fs::path(big).stem().string() + "+mpf.jpg");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the audit opens it.
        std::ofstream(out, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
        inputs.push_back(out);
        break;
    }

    // Remembered because these inputs, unlike the photos, may have no findings without failing the
    // bench.
    std::vector<fs::path> made_hostile;
    // Inputs built to make the audit work hard, of 32 MiB (1 MiB for --smoke).
    const std::size_t hostile_size = smoke ? std::size_t{1} << 20 : std::size_t{32} << 20;
    const auto hostile = [&](const char* name, const bytes& data) {
        const fs::path out = scratch / name;
        std::ofstream(out, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
        inputs.push_back(out);
        made_hostile.push_back(out);
    };
    {
        // Entropy-coded data of stuffed bytes only: a 0xFF every other byte.
        bytes b = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
        while (b.size() < hostile_size) b.insert(b.end(), {0xFF, 0x00});
        b.insert(b.end(), {0xFF, 0xD9});
        hostile("stuffed-scan.jpg", b);
    }
    {
        // Empty comment segments, four bytes each.
        bytes b = {0xFF, 0xD8};
        while (b.size() < hostile_size) b.insert(b.end(), {0xFF, 0xFE, 0x00, 0x02});
        // A length of 2 covers only the length field, so a walk advances four bytes per segment:
        // over eight million steps in 32 MiB.
        b.insert(b.end(), {0xFF, 0xD9});
        hostile("comments.jpg", b);
    }
    {
        // Extended XMP pieces, each of its own packet claiming the file's size.
        bytes b = {0xFF, 0xD8};
        const std::string id = std::string("http://ns.adobe.com/xmp/extension/") + '\0';
        for (std::uint32_t n = 0; b.size() < hostile_size; ++n) {
            bytes seg = {0xFF, 0xE1};
            put16(seg, static_cast<std::uint32_t>(2 + id.size() + 32 + 8 + 16));
            seg.insert(seg.end(), id.begin(), id.end());
            char guid[33];
            // The counter padded to 32 digits makes each identifier different, so no two pieces
            // belong together.
            std::snprintf(guid, sizeof guid, "%032u", n);
            seg.insert(seg.end(), guid, guid + 32);
            // The full length claimed is the whole file's, while the piece carries 16 bytes at
            // offset 0.
            put32(seg, static_cast<std::uint32_t>(hostile_size));
            put32(seg, 0);
            seg.insert(seg.end(), 16, ' ');
            b.insert(b.end(), seg.begin(), seg.end());
        }
        b.insert(b.end(), {0xFF, 0xD9});
        hostile("xmp-pieces.jpg", b);
    }
    {
        // Tiny text chunks.
        bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        while (b.size() < hostile_size) {
            // Each chunk takes 15 bytes: length 4, type 4, data 3 and a checksum field left at
            // zero.
            put32(b, 3);
            b.insert(b.end(), {'t', 'E', 'X', 't', 'k', 0, 'v', 0, 0, 0, 0});
        }
        put32(b, 0);
        b.insert(b.end(), {'I', 'E', 'N', 'D', 0, 0, 0, 0});
        hostile("text-chunks.png", b);
    }

    {
        // Compressed raw profiles of 1 MiB of zeros each, about 1 KiB compressed.
        const bytes zeros(1 << 20, 0);
        // `n` goes in as the worst-case capacity and comes back as the packed size, to which the
        // buffer is then cut.
        uLongf n = compressBound(static_cast<uLong>(zeros.size()));
        bytes packed(n);
        compress(packed.data(), &n, zeros.data(), static_cast<uLong>(zeros.size()));
        packed.resize(n);
        // The first NUL ends the keyword; the second is the compression method, 0 for deflate.
        const std::string keyword = std::string("Raw profile type exif") + '\0' + '\0';
        bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        while (b.size() < hostile_size) {
            put32(b, static_cast<std::uint32_t>(keyword.size() + packed.size()));
            b.insert(b.end(), {'z', 'T', 'X', 't'});
            b.insert(b.end(), keyword.begin(), keyword.end());
            b.insert(b.end(), packed.begin(), packed.end());
            put32(b, 0);
        }
        put32(b, 0);
        b.insert(b.end(), {'I', 'E', 'N', 'D', 0, 0, 0, 0});
        hostile("deflate-bombs.png", b);
    }

    const int runs = smoke ? 1 : 31;
    std::printf("%-20s %10s %9s %12s %12s %12s\n", "input", "size", "findings", "audit us",
                "head us", "whole us");
    int status = 0;
    for (const fs::path& p : inputs) {
        const std::string path = p.string();
        const photometa::audit_report r = photometa::audit_file(path.c_str());
        const bool is_hostile =
            std::find(made_hostile.begin(), made_hostile.end(), p) != made_hostile.end();
        // A failed row sets the exit status but doesn't stop the loop, so the table still covers
        // the remaining inputs.
        if (r.status != photometa::audit_status::audited || (r.findings.empty() && !is_hostile)) {
            std::fprintf(stderr, "audit bench: %s gave no findings\n", path.c_str());
            status = 1;
        }
        const double audit = median_us(runs, [&] { (void)photometa::audit_file(path.c_str()); });
        const double head = median_us(runs, [&] { (void)read_head(path.c_str()); });
        const double whole = median_us(runs, [&] { (void)read_whole(path.c_str()); });
        std::printf("%-20s %10ju %9zu %12.1f %12.1f %12.1f\n", p.filename().c_str(),
                    static_cast<std::uintmax_t>(fs::file_size(p)), r.findings.size(), audit, head,
                    whole);
    }
    // The returns above for bad usage and missing inputs come before the directory is created, so
    // they have nothing to remove.
    fs::remove_all(scratch);
    return status;
}
