// Where the audit's findings go, and where it takes its bytes from: the
// finding list with its per-source bounds, the byte source over a loaded
// file, and the text helpers that keep every value short and valid UTF-8.
#include <algorithm>
#include <cstring>
#include <map>

#include "audit/internal.h"
#include "io/rw.h"
#include "util/utf8.h"

namespace photometa {

namespace audit {

// The file offset of `at` in the view, and `length` clipped to the view. A
// place outside the view gives the view's end (callers auditing assembled
// bytes place those findings themselves); add_at's clamps keep the promise
// that every finding lies inside the file.
std::pair<std::uint64_t, std::uint64_t> context::place(const std::uint8_t* at,
                                                       std::uint64_t length) const noexcept {
    // Addresses are compared as integers because ordering pointers into different buffers has no
    // defined result. With base 1000 and a 200-byte view, a place 150 bytes in with length 100
    // gives offset 1150 and length 50.
    const auto begin = reinterpret_cast<std::uintptr_t>(file.data);
    const auto where = reinterpret_cast<std::uintptr_t>(at);
    if (at == nullptr || where < begin || where - begin > file.size) return {base + file.size, 0};
    const std::uint64_t in = where - begin;
    return {base + in, std::min(length, file.size - in)};
}

void context::add(audit_category category, std::string_view source, std::string name,
                  std::string value, const std::uint8_t* at, std::uint64_t length) const {
    const auto [offset, n] = place(at, length);
    add_at(category, source, std::move(name), std::move(value), offset, n);
}

void context::add_at(audit_category category, std::string_view source, std::string name,
                     std::string value, std::uint64_t offset, std::uint64_t length,
                     bool unreadable) const {
    audit_finding f;
    f.category = category;
    f.source = prefix;
    f.source += source;
    f.name = std::move(name);
    f.value = std::move(value);
    // The offset is clamped first because the length is cut against it: with a total of 500,
    // offset 480 and length 50 become 480 and 20.
    f.offset = std::min(offset, total);
    f.length = std::min(length, total - f.offset);
    f.unreadable = unreadable;
    out->push(std::move(f));
}

// Lets a caller skip building a value that would not be kept. On false it should call count
// instead, so that the finding still shows in the total.
bool context::wanted(audit_category category, std::string_view source) const {
    return out->wanted(prefix, source, category);
}

void context::count(audit_category category, std::string_view source, const std::uint8_t* at,
                    std::uint64_t length) const {
    const auto [where, n] = place(at, length);
    const std::uint64_t offset = std::min(where, total);
    out->count_dropped(prefix, source, category, offset, std::min(n, total - offset));
}

bool finding_list::is_last_full(std::string_view prefix, std::string_view source,
                                audit_category category) const noexcept {
    // Compares with prefix + source without building the joined string. The sizes must add up, or
    // overlapping ends could match a shorter name.
    return last_full_ && last_full_->second == category &&
           last_full_->first.size() == prefix.size() + source.size() &&
           last_full_->first.starts_with(prefix) && last_full_->first.ends_with(source);
}

bool finding_list::wanted(std::string_view prefix, std::string_view source,
                          audit_category category) const {
    // The answer for a run of findings in one full group, without a map lookup or an allocation.
    if (is_last_full(prefix, source, category)) return false;
    std::string name(prefix);
    name += source;
    const auto it = kept_.find(key{name, category});
    return it == kept_.end() || it->second < max_per_source;
}

void finding_list::note_dropped(dropped& d, std::uint64_t offset, std::uint64_t length) noexcept {
    // first is the offset of the first finding dropped, not the lowest one, while end is the
    // furthest end seen.
    if (d.count == 0) d.first = offset;
    ++d.count;
    d.end = std::max(d.end, offset + length);
}

// Marks the group as full without looking at kept_, so it is meant for groups that wanted has
// already turned down.
void finding_list::count_dropped(std::string_view prefix, std::string_view source,
                                 audit_category category, std::uint64_t offset,
                                 std::uint64_t length) {
    if (!is_last_full(prefix, source, category)) {
        std::string name(prefix);
        name += source;
        key k{std::move(name), category};
        // The pointer is kept across calls, which needs a map whose elements stay in place when
        // others are added, as in std::map.
        last_dropped_ = &dropped_[k];
        last_full_ = std::move(k);
    }
    note_dropped(*last_dropped_, offset, length);
}

void finding_list::push(audit_finding f) {
    key k{f.source, f.category};
    std::uint32_t& kept = kept_[k];
    if (kept < max_per_source) {
        ++kept;
        items_.push_back(std::move(f));
        return;
    }
    // The lookup must come before the next line, which moves the key away.
    last_dropped_ = &dropped_[k];
    last_full_ = std::move(k);
    note_dropped(*last_dropped_, f.offset, f.length);
}

void finding_list::merge(finding_list&& other) {
    // Pushing applies this list's own bound again. With room for 3, merging 5 items and 7 already
    // dropped keeps 3 and counts 9 as dropped.
    for (audit_finding& f : other.items_) push(std::move(f));
    for (auto& [k, d] : other.dropped_) {
        dropped& mine = dropped_[k];
        if (mine.count == 0) mine.first = d.first;
        mine.count += d.count;
        mine.end = std::max(mine.end, d.end);
    }
    last_full_.reset();
    other.clear();
}

void finding_list::clear() noexcept {
    items_.clear();
    kept_.clear();
    dropped_.clear();
    // last_dropped_ pointed into the map just emptied; a group still remembered here would make
    // count_dropped write through it.
    last_full_.reset();
    last_dropped_ = nullptr;
}

std::vector<audit_finding> finding_list::finish() && {
    for (const auto& [k, d] : dropped_) {
        audit_finding f;
        f.category = k.second;
        f.source = k.first;
        f.name = "more findings";
        f.value = std::to_string(d.count) + " more, not listed";
        f.offset = d.first;
        f.length = d.end > d.first ? d.end - d.first : 0;
        // Added directly, since push would count the summary of a full group as one more dropped
        // finding.
        items_.push_back(std::move(f));
    }
    dropped_.clear();
    return std::move(items_);
}

bool byte_source::load_head(std::uint64_t n) noexcept {
    // A source without a file is already whole in memory, so there is nothing to load.
    return file_ == nullptr || load_more(*file_, n);
}

// Tries the head, then the window, then the file. The view may be shorter than n at the file's end
// or after a failed read, and one into the window lasts only until a later call refills it.
byte_view byte_source::get(std::uint64_t off, std::uint64_t n) {
    const byte_view h = head();
    if (off >= size()) return {h.data + h.size, 0};
    n = std::min(n, size() - off);
    if (h.contains(off, n)) return h.sub(off, n);
    const byte_view w{window_.data(), window_.size()};
    if (off >= window_off_ && w.contains(off - window_off_, n)) return w.sub(off - window_off_, n);
    // Small reads come in runs (chunk after chunk): one read serves several.
    const std::uint64_t len = std::min(std::max(n, window_block), size() - off);
    window_.assign(static_cast<std::size_t>(len), 0);
    window_off_ = off;
    const std::uint64_t done =
        read_at(file_->fd.fd, window_.data(), off, static_cast<std::size_t>(len));
    // The flag is not cleared here: audit_source asks for it after the walk and reports the rest
    // of the file as unreadable.
    if (done < len) read_failed_ = true;
    // Drops the zero filling past what was read, so that later calls cannot serve it as file data.
    window_.resize(static_cast<std::size_t>(done));
    return {window_.data(), std::min(n, done)};
}

void context::unreadable(audit_category category, std::string_view source, std::string name,
                         std::string_view why, const std::uint8_t* at, std::uint64_t length) const {
    const auto [offset, n] = place(at, length);
    add_at(category, source, std::move(name), "unreadable: " + std::string(why), offset, n, true);
}

std::string display_text(const std::uint8_t* p, std::uint64_t n, bool stop_at_nul,
                         std::size_t cap) {
    std::string out;
    bool space = false;
    for (std::uint64_t i = 0; i < n;) {
        const std::uint8_t c = p[i];
        if (c == 0 && stop_at_nul) break;
        if (c < 0x20 || c == 0x7F || c == ' ') {
            // A space is only noted here and written before the next visible character, so runs
            // shrink to one and the ends are trimmed: "\n Canon \t EOS\n" gives "Canon EOS".
            space = !out.empty();
            ++i;
            continue;
        }
        std::string piece;
        if (c < 0x80) {
            piece.assign(1, static_cast<char>(c));
            ++i;
        } else if (const utf8_unit u = next_utf8(
                       {reinterpret_cast<const char*>(p + i), static_cast<std::size_t>(n - i)});
                   u.valid) {
            piece.assign(reinterpret_cast<const char*>(p + i), u.length);
            i += u.length;
        } else {  // Latin-1
            append_utf8(piece, c);
            ++i;
        }
        // Counts the pending space and the whole character, so no character is split. The ellipsis
        // comes on top of cap, three bytes more.
        if (out.size() + (space ? 1 : 0) + piece.size() > cap) {
            out += "\xE2\x80\xA6";  // an ellipsis
            return out;
        }
        if (space) out += ' ';
        space = false;
        out += piece;
    }
    return out;
}

std::string size_text(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

}  // namespace audit
}  // namespace photometa
