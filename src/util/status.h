// Why an operation did not succeed, named for what failed: one value from
// the loader, the walks and the writer up to every host, with one text each.
#ifndef PHOTOMETA_UTIL_STATUS_H
#define PHOTOMETA_UTIL_STATUS_H

#include <cstdint>

namespace photometa {

// The largest file the library loads, and the one place the limit is written.
#define PHOTOMETA_MAX_FILE_MIB 64
inline constexpr std::uint64_t max_file_size = std::uint64_t{PHOTOMETA_MAX_FILE_MIB} << 20;

// The values are those of the C header's photometa_status: never renumbered.
enum class status : std::uint8_t {
    ok = 0,
    not_found = 1,
    permission_denied = 2,
    is_directory = 3,
    not_regular_file = 4,
    empty_file = 5,
    too_large = 6,
    unsupported_format = 7,
    damaged = 8,
    unproved = 9,
    exists = 10,
    invalid_argument = 11,
    out_of_memory = 12,
    io_error = 13,
    no_space = 14,
    too_many_open_files = 15,
    changed = 16,
};
inline constexpr int status_count = 17;

// The status an errno value stands for (io_error for the rarer ones).
status status_of_errno(int error_number) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_UTIL_STATUS_H
