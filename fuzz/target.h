// The shape every fuzz target shares: run one check, and stop with its
// message when it fails, so that libFuzzer saves the input as a crash.
#ifndef PHOTOMETA_FUZZ_TARGET_H
#define PHOTOMETA_FUZZ_TARGET_H

#include <cstdio>
#include <cstdlib>

#include "checks.h"

#define PHOTOMETA_FUZZ_TARGET(check)                                                    \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        const std::string failure = check(checks::input{data, size});                   \
        if (!failure.empty()) {                                                         \
            std::fprintf(stderr, "invariant failed: %s\n", failure.c_str());            \
            std::abort();                                                               \
        }                                                                               \
        return 0;                                                                       \
    }

#endif  // PHOTOMETA_FUZZ_TARGET_H
