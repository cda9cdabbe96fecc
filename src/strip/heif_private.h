// Level private of a HEIF or AVIF: every box and item outside what shows
// the primary image made inert where it lies, so nothing moves.
#ifndef PHOTOMETA_HEIF_PRIVATE_H
#define PHOTOMETA_HEIF_PRIVATE_H

#include <cstdint>
#include <vector>

#include "heif/items.h"
#include "io/sink.h"
#include "strip/strip.h"

namespace photometa {

// Bytes the strip writes over the source at `offset`: `bytes`, or `length`
// zeros when `bytes` is empty.
struct heif_patch {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::vector<std::uint8_t> bytes;
};

// The file's `meta` box, loaded whole in `src.data`: done, malformed (no
// HEIF, or no sound `meta`), or needs_more with `needed` set when the box or
// the boxes before it are not loaded yet and `src` cannot read on.
strip_status loaded_meta(const heif::head_source& src, heif::box& meta,
                         std::uint64_t& needed) noexcept;

// The patches that make the file in `src` private, sorted and apart: every
// top-level box but ftyp, meta and mdat, every box of meta outside the
// structure the primary image needs, every item that does not render it
// and every property that does not show it becomes a `free` box of its
// size with zeros inside, or an item entry of no type a reader knows;
// item and box names are zeroed, and so is every byte of mdat and idat
// that no kept item uses. malformed when the walk cannot place the image's
// data, needs_more with `needed` when `meta` is not loaded in `src.data`.
// Throws std::bad_alloc.
strip_status heif_private_plan(const heif::head_source& src, std::vector<heif_patch>& patches,
                               std::uint64_t& needed);

// The proof of a copy as written: its plan finds nothing left to change.
// `copy.data` holds its first bytes (all of it without `copy.fd`), the rest
// is read from `copy.fd`. Throws std::bad_alloc.
bool heif_private_proof(const heif::head_source& copy);

// The source with the patches written over it, into `out`.
void write_patched(output_sink& out, byte_view data, std::uint64_t size,
                   const std::vector<heif_patch>& patches) noexcept;

// The proof of the copy in the file open at `fd` (at most `size` bytes
// loaded of it: none), read back through a descriptor of its own; false
// when it cannot be read back or the proof fails.
bool heif_private_proved_in_file(int fd) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_HEIF_PRIVATE_H
