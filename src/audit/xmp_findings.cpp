// The audit of XMP: the packet is parsed with expat, namespaces resolved, so
// a property is known by its namespace whatever prefix the file chose, and
// by what its name means in any other namespace, at any depth. No
// DOCTYPE is accepted, hence no entity is ever declared, expanded or loaded.
#include <expat.h>

#include <algorithm>
#include <array>
#include <climits>

#include "audit/internal.h"

namespace photometa::audit {
namespace {

inline constexpr char ns_separator = '\x01';
inline constexpr std::string_view ns_rdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view ns_xml = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view ns_meta = "adobe:ns:meta/";

// No XMP nests anywhere near this deep; expat keeps state for every open
// element, so a packet of millions of nested elements would cost gigabytes.
inline constexpr int max_nesting = 256;
inline constexpr char too_deep[] = "nesting deeper than 256 levels";
// Each declaration costs expat far more than its bytes (a packet of a million
// of them takes seconds); XMP declares tens. Counted as the text "xmlns".
inline constexpr std::size_t max_declarations = 4096;
inline constexpr char too_many_declarations[] = "more than 4096 namespace declarations";

struct namespace_prefix {
    std::string_view uri;
    std::string_view prefix;
};

// The usual prefixes of the namespaces the audit knows.
constexpr std::array known_namespaces{
    namespace_prefix{"http://ns.adobe.com/exif/1.0/", "exif"},
    namespace_prefix{"http://ns.adobe.com/exif/1.0/aux/", "aux"},
    namespace_prefix{"http://ns.adobe.com/tiff/1.0/", "tiff"},
    namespace_prefix{"http://ns.adobe.com/photoshop/1.0/", "photoshop"},
    namespace_prefix{"http://ns.adobe.com/xap/1.0/", "xmp"},
    namespace_prefix{"http://ns.adobe.com/xap/1.0/mm/", "xmpMM"},
    namespace_prefix{"http://ns.adobe.com/xap/1.0/rights/", "xmpRights"},
    namespace_prefix{"http://purl.org/dc/elements/1.1/", "dc"},
    namespace_prefix{"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/", "Iptc4xmpCore"},
    namespace_prefix{"http://iptc.org/std/Iptc4xmpExt/2008-02-29/", "Iptc4xmpExt"},
    namespace_prefix{"http://cipa.jp/exif/1.0/", "exifEX"},
    namespace_prefix{"http://www.dji.com/drone-dji/1.0/", "drone-dji"},
};

struct property_rule {
    std::string_view prefix;
    std::string_view name;  // a name ending in '*' matches every name it begins
    audit_category category;
};

constexpr std::array rules{
    property_rule{"exif", "GPS*", audit_category::location},
    property_rule{"photoshop", "City", audit_category::location},
    property_rule{"photoshop", "State", audit_category::location},
    property_rule{"photoshop", "Country", audit_category::location},
    property_rule{"Iptc4xmpCore", "Location", audit_category::location},
    property_rule{"Iptc4xmpCore", "CountryCode", audit_category::location},
    property_rule{"Iptc4xmpExt", "LocationCreated", audit_category::location},
    property_rule{"Iptc4xmpExt", "LocationShown", audit_category::location},
    property_rule{"drone-dji", "Gps*", audit_category::location},
    property_rule{"drone-dji", "*Altitude", audit_category::location},
    property_rule{"tiff", "Make", audit_category::device},
    property_rule{"tiff", "Model", audit_category::device},
    property_rule{"tiff", "Software", audit_category::device},
    property_rule{"tiff", "Artist", audit_category::device},
    property_rule{"tiff", "Copyright", audit_category::device},
    property_rule{"aux", "SerialNumber", audit_category::device},
    property_rule{"aux", "LensSerialNumber", audit_category::device},
    property_rule{"aux", "OwnerName", audit_category::device},
    property_rule{"aux", "Lens", audit_category::device},
    property_rule{"exif", "ImageUniqueID", audit_category::device},
    property_rule{"exifEX", "BodySerialNumber", audit_category::device},
    property_rule{"exifEX", "CameraOwnerName", audit_category::device},
    property_rule{"exifEX", "LensMake", audit_category::device},
    property_rule{"exifEX", "LensModel", audit_category::device},
    property_rule{"exifEX", "LensSerialNumber", audit_category::device},
    property_rule{"dc", "creator", audit_category::device},
    property_rule{"dc", "rights", audit_category::device},
    property_rule{"xmp", "CreatorTool", audit_category::device},
    property_rule{"xmpRights", "Owner", audit_category::device},
    property_rule{"photoshop", "AuthorsPosition", audit_category::device},
    property_rule{"photoshop", "CaptionWriter", audit_category::device},
    property_rule{"photoshop", "Credit", audit_category::device},
    property_rule{"Iptc4xmpCore", "CreatorContactInfo", audit_category::device},
    property_rule{"xmpMM", "DocumentID", audit_category::device},
    property_rule{"xmpMM", "OriginalDocumentID", audit_category::device},
    property_rule{"xmp", "CreateDate", audit_category::time},
    property_rule{"xmp", "ModifyDate", audit_category::time},
    property_rule{"xmp", "MetadataDate", audit_category::time},
    property_rule{"exif", "DateTimeOriginal", audit_category::time},
    property_rule{"exif", "DateTimeDigitized", audit_category::time},
    property_rule{"tiff", "DateTime", audit_category::time},
    property_rule{"photoshop", "DateCreated", audit_category::time},
    property_rule{"dc", "description", audit_category::text},
    property_rule{"dc", "title", audit_category::text},
    property_rule{"dc", "subject", audit_category::text},
    property_rule{"photoshop", "Headline", audit_category::text},
    property_rule{"exif", "UserComment", audit_category::text},
};

bool matches(std::string_view pattern, std::string_view name) noexcept {
    if (pattern.starts_with('*')) return name.ends_with(pattern.substr(1));
    if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return pattern == name;
}

// An expanded name "uri\x01local\x01prefix" split in three.
struct qname {
    std::string_view uri;
    std::string_view local;
    std::string_view prefix;  // as the file wrote it
};

qname split(const XML_Char* name) noexcept {
    std::string_view n(name);
    const std::size_t cut = n.find(ns_separator);
    if (cut == n.npos) return {{}, n, {}};
    qname q{n.substr(0, cut), n.substr(cut + 1), {}};
    if (const std::size_t p = q.local.find(ns_separator); p != q.local.npos) {
        q.prefix = q.local.substr(p + 1);
        q.local = q.local.substr(0, p);
    }
    return q;
}

bool ascii_lower(char c) noexcept {
    return c >= 'a' && c <= 'z';
}
bool ascii_upper(char c) noexcept {
    return c >= 'A' && c <= 'Z';
}

bool same_word(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return ascii_upper(c) ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The words of a property's local name as readers label it: "GPSLatitude"
// is GPS and Latitude, "CiAdrCity" Ci, Adr and City, "Opacity" one word.
template <class F>
bool any_word(std::string_view name, F&& f) {
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= name.size(); ++i) {
        const bool end = i == name.size();
        const bool separator = !end && (name[i] == '_' || name[i] == '-' || name[i] == '.');
        const bool upper_after_lower = !end && ascii_upper(name[i]) && !ascii_upper(name[i - 1]);
        const bool last_capital = !end && i + 1 < name.size() && ascii_upper(name[i]) &&
                                  ascii_upper(name[i - 1]) && ascii_lower(name[i + 1]);
        if (!(end || separator || upper_after_lower || last_capital)) continue;
        if (i > begin && f(name.substr(begin, i - begin))) return true;
        begin = separator ? i + 1 : i;
    }
    return false;
}

bool has_word(std::string_view name, std::initializer_list<std::string_view> words) {
    return any_word(name, [&](std::string_view w) {
        return std::any_of(words.begin(), words.end(),
                           [&](std::string_view x) { return same_word(w, x); });
    });
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view x) { return same_word(name, x); });
}

// A property's category and its name with the usual prefix (the file's own
// for a namespace the audit has no usual prefix for): by the rules of the
// namespaces the audit knows, else by what its name means.
std::optional<std::pair<audit_category, std::string>> classify(qname q) {
    std::string_view prefix = q.prefix;
    for (const namespace_prefix& ns : known_namespaces) {
        if (ns.uri != q.uri) continue;
        prefix = ns.prefix;
        for (const property_rule& r : rules) {
            if (r.prefix == ns.prefix && matches(r.name, q.local)) {
                return std::pair{r.category, std::string(ns.prefix) + ":" + std::string(q.local)};
            }
        }
    }
    const auto category = name_meaning(q.local);
    if (!category) return std::nullopt;
    std::string name =
        prefix.empty() ? std::string(q.local) : std::string(prefix) + ":" + std::string(q.local);
    return std::pair{*category, std::move(name)};
}

// Elements that only give a packet its shape: x:xmpmeta and every rdf: one
// (RDF, Description, Bag, Seq, Alt, li, value).
bool is_structure(qname q) noexcept {
    return q.uri == ns_rdf || (q.uri == ns_meta && q.local == "xmpmeta");
}

struct xmp_parse {
    xmp_parse(const context& c, std::string_view s, const std::uint8_t* a, std::uint64_t n)
        : ctx(c), source(s), at(a), length(n) {}

    const context& ctx;
    std::string source;
    const std::uint8_t* at;
    std::uint64_t length;
    XML_Parser parser = nullptr;
    int depth = 0;
    // The property being read whole (a value, a structure, an array), at
    // any depth: the properties inside it belong to its one finding.
    int property_depth = -1;
    std::optional<std::pair<audit_category, std::string>> property;
    std::string value;
    std::string pending;  // the text being read
    bool separate = false;
    std::string refused;
    // Whether the packet holds anything beyond its wrappers (x:xmpmeta,
    // rdf:RDF, empty descriptions): a packet a strip emptied in place does not.
    bool content = false;

    void append(std::string_view text) {
        if (value.size() > max_value_bytes) return;
        const auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const std::string clean = display_text(bytes, text.size(), false);
        if (clean.empty()) return;
        if (separate && !value.empty()) value += "; ";
        separate = false;
        value += clean;
    }

    void emit(audit_category category, std::string name, std::string_view text) {
        const auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        ctx.add(category, source, std::move(name), display_text(bytes, text.size(), false), at,
                length);
    }

    // Attributes that are property values: not rdf: or xml: ones.
    template <class F>
    static void each_value_attribute(const XML_Char** atts, F&& f) {
        for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
            const qname q = split(atts[i]);
            if (q.uri == ns_xml || q.uri.empty()) continue;
            if (q.uri == ns_rdf && q.local != "resource") continue;
            f(q, std::string_view(atts[i + 1]));
        }
    }

    void start(const XML_Char* name, const XML_Char** atts) {
        if (!refused.empty()) return;
        flush();
        if (depth >= max_nesting) {
            refuse(too_deep);
            return;
        }
        ++depth;
        const qname q = split(name);
        const bool wrapper = is_structure(q);
        if (!wrapper || property_depth >= 0) content = true;
        if (property_depth >= 0) {  // inside a property read whole
            separate = true;
            each_value_attribute(atts, [&](qname, std::string_view v) {
                append(v);
                separate = true;
            });
            return;
        }
        if (!is_structure(q)) {
            if (auto c = classify(q)) {
                property = std::move(c);
                property_depth = depth;
                value.clear();
                separate = false;
                each_value_attribute(atts, [&](qname, std::string_view v) {
                    append(v);
                    separate = true;
                });
                return;
            }
        }
        // A description at any depth, or a property the audit does not
        // list whole: its attributes are properties in their own right.
        each_value_attribute(atts, [&](qname a, std::string_view v) {
            if (a.uri == ns_rdf) return;
            content = true;
            if (auto c = classify(a)) emit(c->first, c->second, v);
        });
    }

    void end() {
        if (!refused.empty()) return;
        flush();
        if (depth == property_depth) {
            if (property) ctx.add(property->first, source, property->second, value, at, length);
            property.reset();
            property_depth = -1;
        } else if (property_depth >= 0) {
            separate = true;
        }
        --depth;
    }

    // Expat hands one text over in pieces (around references, at buffer
    // ends): they are joined before the text is trimmed.
    void text(const XML_Char* s, int len) {
        if (!refused.empty()) return;
        for (int i = 0; i < len && !content; ++i)
            content = s[i] != ' ' && s[i] != '\n' && s[i] != '\r' && s[i] != '\t';
        if (property_depth >= 0 && property && len > 0 && pending.size() <= 4 * max_value_bytes)
            pending.append(s, static_cast<std::size_t>(len));
    }

    void flush() {
        if (pending.empty()) return;
        append(pending);
        pending.clear();
    }

    void refuse(const char* why) {
        refused = why;
        XML_StopParser(parser, XML_FALSE);
    }
};

extern "C" {
static void on_start(void* user, const XML_Char* name, const XML_Char** atts) {
    static_cast<xmp_parse*>(user)->start(name, atts);
}
static void on_end(void* user, const XML_Char*) {
    static_cast<xmp_parse*>(user)->end();
}
static void on_text(void* user, const XML_Char* s, int len) {
    static_cast<xmp_parse*>(user)->text(s, len);
}
static void on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<xmp_parse*>(user)->refuse("a DOCTYPE is not accepted in XMP");
}
static void on_entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<xmp_parse*>(user)->refuse("an entity declaration is not accepted in XMP");
}
}

// Where the packet holds one namespace declaration too many: the parse
// stops there. The packet's size when it does not.
std::uint64_t declarations_end(byte_view packet, std::uint64_t n) {
    const std::string_view text(reinterpret_cast<const char*>(packet.data), n);
    std::size_t at = 0;
    for (std::size_t count = 0;; ++count, at += 5) {
        at = text.find("xmlns", at);
        if (at == text.npos) return n;
        if (count == max_declarations) return at;
    }
}

struct parser_owner {
    XML_Parser p;
    ~parser_owner() {
        if (p != nullptr) XML_ParserFree(p);
    }
};

}  // namespace

std::optional<audit_category> name_meaning(std::string_view local) {
    if (has_word(local,
                 {"GPS", "Latitude", "Longitude", "Altitude", "City", "State", "Province",
                  "Country", "Location", "Sublocation", "Landmark", "Geolocation", "Geotag"}) ||
        is_one_of(local, {"lat", "lon", "lng", "WorldRegion", "PostalCode", "Coordinates"})) {
        return audit_category::location;
    }
    if (has_word(local, {"Make", "Serial", "Software"}) ||
        is_one_of(local, {"Model", "CameraModel", "CameraModelName", "UniqueCameraModel",
                          "LensModel", "LensMake", "Lens", "LensID", "CreatorTool", "OwnerName",
                          "CameraOwnerName", "Artist", "HostComputer", "Encoder"})) {
        return audit_category::device;
    }
    if (has_word(local, {"Date", "DateTime"}) || is_one_of(local, {"CreationDate"}))
        return audit_category::time;
    return std::nullopt;
}

void audit_xmp(const context& ctx, byte_view packet, std::string_view source, std::string_view kind,
               const std::uint8_t* at, std::uint64_t length) {
    // Writers pad packets with spaces and sometimes NULs after the end.
    std::uint64_t n = packet.size;
    while (n > 0 &&
           (packet.data[n - 1] == 0 || packet.data[n - 1] == ' ' || packet.data[n - 1] == '\n' ||
            packet.data[n - 1] == '\r' || packet.data[n - 1] == '\t')) {
        --n;
    }
    if (n == 0) return;  // padding only: nothing to find
    if (n > INT_MAX) {
        ctx.add(audit_category::text, source, std::string(kind), size_text(packet.size), at,
                length);
        ctx.unreadable(audit_category::location, source, std::string(kind), "too large", at,
                       length);
        return;
    }
    // The properties go to a list of their own: the packet's own finding,
    // which comes first, is known only once the parse tells it is not empty.
    finding_list found;
    context inner = ctx;
    inner.out = &found;
    const auto finish = [&](bool empty) {
        if (!empty) {
            ctx.add(audit_category::text, source, std::string(kind), size_text(packet.size), at,
                    length);
        }
        ctx.out->merge(std::move(found));
    };
    const parser_owner owner{XML_ParserCreateNS(nullptr, ns_separator)};
    if (owner.p == nullptr) throw std::bad_alloc();
    // Names come with the file's prefix, for namespaces without a usual one.
    XML_SetReturnNSTriplet(owner.p, XML_TRUE);
    xmp_parse state(inner, source, at, length);
    state.parser = owner.p;
    XML_SetUserData(owner.p, &state);
    XML_SetElementHandler(owner.p, on_start, on_end);
    XML_SetCharacterDataHandler(owner.p, on_text);
    XML_SetStartDoctypeDeclHandler(owner.p, on_doctype);
    XML_SetEntityDeclHandler(owner.p, on_entity);
    XML_SetParamEntityParsing(owner.p, XML_PARAM_ENTITY_PARSING_NEVER);
    const std::uint64_t end = declarations_end(packet, n);
    const auto status = XML_Parse(owner.p, reinterpret_cast<const char*>(packet.data),
                                  static_cast<int>(end), end == n ? XML_TRUE : XML_FALSE);
    if (status == XML_STATUS_OK && end == n) {
        finish(!state.content);
        return;
    }
    std::string why;
    if (status == XML_STATUS_OK) {
        why = std::string(too_many_declarations) + " at byte " + std::to_string(end);
    } else {
        why = !state.refused.empty() ? state.refused
                                     : std::string(XML_ErrorString(XML_GetErrorCode(owner.p)));
        why += " at byte " + std::to_string(XML_GetCurrentByteIndex(owner.p));
    }
    // A property cut off by the error is still reported with what was read.
    state.flush();
    if (state.property) {
        inner.add(state.property->first, source, state.property->second, state.value, at, length);
    }
    // Readers read on past what stopped this parse: the rest may hold a place.
    inner.unreadable(audit_category::location, source, std::string(kind), why, at, length);
    finish(false);
}

}  // namespace photometa::audit
