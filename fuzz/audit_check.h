// What must hold for the audit on any input: it never fails, gives the same
// findings twice and the same from a file as from memory, and every finding
// lies inside the file with a valid UTF-8 value. Header-only so that the
// fuzz target and the test suite share one copy.
#ifndef PHOTOMETA_FUZZ_AUDIT_CHECK_H
#define PHOTOMETA_FUZZ_AUDIT_CHECK_H

#include <sys/mman.h>
#include <unistd.h>

#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "audit/audit.h"
#include "checks.h"
#include "strip/private.h"

namespace checks {

inline auto audit_key(const photometa::audit_finding& f) {
    return std::tie(f.category, f.source, f.name, f.value, f.offset, f.length, f.unreadable);
}

inline bool same_findings(const photometa::audit_report& a, const photometa::audit_report& b) {
    if (a.status != b.status || a.format != b.format || a.findings.size() != b.findings.size())
        return false;
    for (std::size_t i = 0; i < a.findings.size(); ++i) {
        if (audit_key(a.findings[i]) != audit_key(b.findings[i])) return false;
    }
    return true;
}

inline bool valid_utf8(std::string_view s) {
    json_reader r{s, 0, {}};
    while (r.more()) {
        if (r.peek() < 0x80) {
            ++r.pos;
        } else if (!r.utf8_sequence()) {
            return false;
        }
    }
    return true;
}

// The audit of `data` read back from a file, as `photometa audit` reads it,
// loading `first` bytes at first.
inline photometa::audit_report audit_through_file(input data, std::uint64_t first) {
    static const int fd = ::memfd_create("photometa-audit", MFD_CLOEXEC);
    if (fd < 0 || !refill(fd, data)) return {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return photometa::audit_file(path.c_str(), first);
}

inline std::string check_one_audit(input data, const char* as) {
    const std::string at = std::string("audit ") + as + ": ";
    const photometa::audit_report first = photometa::audit_bytes(view(data));
    if (!same_findings(first, photometa::audit_bytes(view(data))))
        return at + "a second audit differs from the first";
    if (first.status == photometa::audit_status::audited &&
        first.format == photometa::image_format::none) {
        return at + "audited without a format";
    }
    for (const photometa::audit_finding& f : first.findings) {
        const std::string what = f.source + " / " + f.name;
        if (f.offset > data.size() || f.length > data.size() - f.offset)
            return at + what + " lies outside the file";
        if (!valid_utf8(f.source) || !valid_utf8(f.name) || !valid_utf8(f.value))
            return at + what + " is not valid UTF-8";
        if (f.unreadable && !f.value.starts_with("unreadable: "))
            return at + what + " is unreadable without saying why";
        if (photometa::audit_category_name(f.category).empty()) return at + "a bad category";
    }
    (void)photometa::audit_location_labels(first);
    for (const std::uint64_t head :
         {std::uint64_t{16}, std::uint64_t{100}, photometa::first_block}) {
        if (!data.empty() && !same_findings(first, audit_through_file(data, head))) {
            return at + "the audit of the file loaded from a head of " + std::to_string(head) +
                   " bytes differs from the audit in memory";
        }
    }
    return {};
}

// The input as it is, and given a JPEG, a PNG, a WebP (its RIFF size the
// input's) and a HEIF signature.
inline std::string check_audit(input raw) {
    static constexpr std::uint8_t soi[] = {0xFF, 0xD8};
    static constexpr std::uint8_t png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    static constexpr std::uint8_t ftyp[] = {0,   0,   0,   16,  'f', 't', 'y', 'p',
                                            'h', 'e', 'i', 'c', 0,   0,   0,   0};
    const auto n = static_cast<std::uint32_t>(raw.size() + 4);
    const std::uint8_t riff[] = {'R',
                                 'I',
                                 'F',
                                 'F',
                                 static_cast<std::uint8_t>(n),
                                 static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 24),
                                 'W',
                                 'E',
                                 'B',
                                 'P'};
    if (std::string failure = check_one_audit(raw, "as is"); !failure.empty()) return failure;
    const std::pair<std::span<const std::uint8_t>, const char*> signed_as[] = {
        {soi, "as JPEG"}, {png, "as PNG"}, {riff, "as WebP"}, {ftyp, "as HEIF"}};
    for (const auto& [signature, as] : signed_as) {
        if (std::string failure = check_one_audit(with_signature(raw, signature), as);
            !failure.empty()) {
            return failure;
        }
    }
    return {};
}

// Level private on the input given the signature: a copy reported as
// written holds nothing that locates, identifies, dates or describes (the
// audit finds nothing of those categories), is no longer than the input,
// passes the proof, and stripping it again gives it back; a JPEG's copy
// written from a file as its walk goes is the same, or fails alike.
inline std::string check_private_strip(input raw, std::span<const std::uint8_t> signature) {
    const bytes in = with_signature(raw, signature);
    const std::string at = photometa::is_png(view(in)) ? "png private: " : "jpeg private: ";
    bytes out;
    photometa::output_sink sink = photometa::memory_sink(out);
    const int result = photometa::result_of(photometa::private_strip(view(in), sink));
    if (photometa::is_jpeg(view(in)) && sampled_for_files(in)) {
        const std::uint64_t step = 13 + in.size() % 61;
        const strip_result streamed = run_jpeg_private_stream(in, step);
        if (streamed.result != result || (result == 0 && streamed.out != out))
            return at + "the copy written as its walk goes, in steps of " + std::to_string(step) +
                   ", gives " + std::to_string(streamed.result) + " and " +
                   std::to_string(streamed.out.size()) + " bytes, the strip in memory " +
                   std::to_string(result) + " and " + std::to_string(out.size());
    }
    if (result != 0) {
        if (result != -1) return at + "result " + std::to_string(result);
        if (!out.empty()) return at + "a failed strip wrote bytes";
        return {};
    }
    if (out.size() > in.size() + 64) return at + "output longer than the input and its orientation";
    const bool proved = photometa::is_png(view(out)) ? photometa::png_private_proof(view(out))
                                                     : photometa::jpeg_private_proof(view(out));
    if (!proved) return at + "the proof refuses the copy";
    const photometa::audit_report report = photometa::audit_bytes(view(out));
    for (const photometa::audit_finding& f : report.findings) {
        if (f.category != photometa::audit_category::image) {
            return at + "the audit of the copy finds " +
                   std::string(photometa::audit_category_name(f.category)) + ": " + f.source +
                   " / " + f.name;
        }
    }
    bytes again;
    photometa::output_sink second = photometa::memory_sink(again);
    if (photometa::private_strip(view(out), second) != photometa::strip_status::done ||
        again != out)
        return at + "stripping the copy again changes it";
    return {};
}

inline std::string check_jpeg_private(input raw) {
    static constexpr std::uint8_t soi[] = {0xFF, 0xD8};
    return check_private_strip(raw, soi);
}

inline std::string check_png_private(input raw) {
    static constexpr std::uint8_t png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return check_private_strip(raw, png);
}

}  // namespace checks

#endif  // PHOTOMETA_FUZZ_AUDIT_CHECK_H
