// Writes the generated seeds: small JPEG, PNG and WebP files built with the test
// builder, each aimed at one branch of the walks (the real photos beside
// them come from make_photos.sh). Usage: make_seeds <seeds dir>
#include <cstdio>
#include <filesystem>
#include <string>

#include "gif_jxl_builder.h"
#include "heif_builder.h"
#include "support.h"

namespace {

using namespace std::literals;
using test::bytes;
using test::concat;
using test::entry;
using test::from_text;

// Tag numbers inside a GPS directory. They mean this only there, so they go with the directory
// index that pointer(0x8825) returns.
constexpr std::uint16_t gps_lat_ref = 1, gps_lat = 2, gps_lon_ref = 3, gps_lon = 4, gps_alt_ref = 5,
                        gps_alt = 6;

// A camera-like TIFF: device names, date, orientation, an Exif directory
// with the pixel size and a GPS directory with position and altitude.
test::tiff camera(bool big_endian, std::string_view lat_ref = "N", std::string_view lon_ref = "E",
                  std::uint8_t alt_ref = 0) {
    test::tiff t;
    t.big_endian = big_endian;
    t.ascii(0x010F, "Canon").ascii(0x0110, "Canon EOS 5D").short_value(0x0112, 6);
    t.ascii(0x0131, "Firmware 1.1.0").ascii(0x0132, "2024:05:01 12:34:56");
    // pointer adds a new directory and returns its index. Entries given that index land in it,
    // while those without one stay in the first directory.
    const int exif = t.pointer(0x8769);
    t.short_value(0xA002, 640, exif).long_value(0xA003, 480, exif);
    const int gps = t.pointer(0x8825);
    // Degrees, minutes and seconds as fractions: 35, 40 and 3000/100 = 30 make 35 + 40/60 +
    // 30/3600 = 35.675 degrees. The longitude below is 139 + 45/60 = 139.75. The signs come from
    // the reference letters, not from the numbers.
    t.ascii(gps_lat_ref, lat_ref, gps).rationals(gps_lat, {{35, 1}, {40, 1}, {3000, 100}}, gps);
    t.ascii(gps_lon_ref, lon_ref, gps).rationals(gps_lon, {{139, 1}, {45, 1}, {0, 1}}, gps);
    // The altitude reference is a single byte (TIFF type 1), so the entry is pushed by hand
    // instead of through ascii, which would give it a text type. The altitude itself is 1234/10 =
    // 123.4.
    t.dirs[static_cast<std::size_t>(gps)].push_back({gps_alt_ref, 1, 1, {alt_ref}, -1, {}});
    t.rationals(gps_alt, {{1234, 10}}, gps);
    return t;
}

bytes exif_of(const test::tiff& t) {
    return test::exif_segment(test::build(t));
}

bytes app0_jfif() {
    return test::segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
}

void put(const std::filesystem::path& dir, const std::string& name, const bytes& data) {
    test::write_bytes(dir / ("gen-" + name), data);
}

void jpeg_seeds(const std::filesystem::path& dir) {
    // The two differ in byte order and also in hemisphere and altitude reference, so in
    // two-exif.jpg the result shows which segment was read.
    const bytes ii = exif_of(camera(false));
    const bytes mm = exif_of(camera(true, "S", "W", 1));
    put(dir, "camera-ii.jpg", test::jpeg({app0_jfif(), ii}));
    put(dir, "camera-mm.jpg", test::jpeg({mm, test::segment(0xFE, from_text("comment"))}));
    put(dir, "two-exif.jpg", test::jpeg({ii, mm}));
    // The EXIF segment follows the image data, where a walk that stops at the scan does not see
    // it.
    put(dir, "exif-after-scan.jpg", concat({test::soi, test::scan_and_image(), ii, test::eoi}));
    // XMP and EXIF share the marker 0xE1 and differ only in the text that opens the payload. The
    // sv suffix matters: a plain literal turned into a view would end at the NUL and lose the
    // packet.
    put(dir, "xmp-then-exif.jpg",
        test::jpeg({test::segment(0xE1, from_text("http://ns.adobe.com/xap/1.0/\0<x/>"sv)), ii}));
    // The payload is the four letters alone, without the two NULs that complete the EXIF prefix. A
    // comparison of six bytes must check the length first, and the walk must go on to the proper
    // segment behind it.
    put(dir, "short-app1-exif.jpg", test::jpeg({test::segment(0xE1, from_text("Exif")), ii}));
    // FF D0 and FF 01 are markers without a length field, and FF 00 is not a marker at all.
    // Reading a length after them would take bytes of the EXIF segment for it.
    put(dir, "standalone-markers.jpg",
        concat({test::soi, {0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0x00}, ii, test::scan_and_image()}));
    put(dir, "stray-byte.jpg", concat({test::soi, {0x00}, ii, test::eoi}));
    // The added FF stands before the segment's own FF. JPEG allows such fill bytes ahead of a
    // marker, unlike the 00 in the seed above.
    put(dir, "fill-byte.jpg", concat({test::soi, {0xFF}, ii, test::eoi}));
    // Forty bytes keep the marker, the length and the start of the payload, so the declared length
    // runs past the end of the file.
    put(dir, "cut-segment.jpg", concat({test::soi, bytes(ii.begin(), ii.begin() + 40)}));
    put(dir, "trailing-after-eoi.jpg", concat({test::jpeg({ii}), from_text("trailing")}));
    put(dir, "soi-only.jpg", test::soi);
    put(dir, "soi-eoi.jpg", concat({test::soi, test::eoi}));
    put(dir, "soi-one-byte.jpg", concat({test::soi, {0xFF}}));

    // EXIF segments from L = 8 up: empty and cut-off TIFF headers.
    for (std::size_t n = 0; n <= 8; n += 4) {
        // n is 0, 4 and 8: no TIFF data, then the byte-order mark and the number 42, then the
        // whole header, whose offset names a directory that is cut away. The segment length is 2 +
        // 6 + n, so 8, 12 and 16.
        const bytes tiff = test::build(camera(false));
        put(dir, "tiff-" + std::to_string(n) + ".jpg",
            test::jpeg({test::exif_segment(
                bytes(tiff.begin(), tiff.begin() + static_cast<std::ptrdiff_t>(n)))}));
    }
    {
        // Only the byte-order mark is destroyed; the directories behind it stay whole.
        bytes tiff = test::build(camera(false));
        tiff[0] = 0;
        tiff[1] = 0;
        put(dir, "zero-mark.jpg", test::jpeg({test::exif_segment(tiff)}));
    }
    {
        // IFD0 whose link to the next directory lies partly outside the data.
        test::tiff t;
        t.ascii(0x010F, "Nikon").pointer(0x8825);
        bytes tiff = test::build(t);
        // 8 bytes of header, 2 of entry count, two entries of 12 and half of the four-byte link:
        // 36 bytes. Adding an entry above means changing the factor 2 here.
        tiff.resize(8 + 2 + 2 * 12 + 2);
        put(dir, "cut-link.jpg", test::jpeg({test::exif_segment(tiff)}));
    }
    {
        // GPS pointer naming the Exif directory, twice; and a GPS directory
        // whose values lie outside the data.
        test::tiff t;
        // pointer_to adds an entry that names an existing directory, where pointer makes a new
        // one. Both GPS entries therefore lead to the Exif directory, which a walk can reach three
        // times.
        const int exif = t.pointer(0x8769);
        t.short_value(0xA002, 100, exif).pointer_to(0x8825, exif).pointer_to(0x8825, exif);
        put(dir, "gps-names-exif.jpg", test::jpeg({exif_of(t)}));

        test::tiff u;
        u.ascii(0x010F, "Apple");
        const int gps = u.pointer(0x8825);
        // Three rationals take 24 bytes, and 0xFFFFFFF0 + 24 wraps to 8 in 32 bits, which would
        // look like a valid end. The longitude's 60000 is plainly past the end. The altitude's
        // offset 9 is inside the data but odd, and overlaps the first directory.
        u.raw(gps_lat, 5, 3, 0xFFFFFFF0, gps)
            .raw(gps_lon, 5, 3, 60000, gps)
            .raw(gps_alt, 5, 1, 9, gps);
        // A second entry for the same GPS directory, so its bad values can be met twice.
        u.pointer_to(0x8825, gps);
        put(dir, "gps-out-of-range.jpg", test::jpeg({exif_of(u)}));

        test::tiff v;
        const int g = v.pointer(0x8825);
        // The last argument, 10, stores the latitude as signed rationals instead of the usual
        // unsigned ones. The longitude has a zero denominator in its minutes, 5/0, and no
        // reference letter.
        v.rationals(gps_lat, {{1, 1}, {2, 1}, {3, 1}}, g, 10)
            .rationals(gps_lon, {{4, 1}, {5, 0}, {6, 1}}, g);
        // The altitude reference is text here, the character 1 and not a byte of value 1, and
        // there is no altitude to go with it.
        v.ascii(gps_lat_ref, "S", g).ascii(gps_alt_ref, "1", g);
        put(dir, "gps-srational.jpg", test::jpeg({exif_of(v)}));
    }
    {
        // Texts that need escaping or replacing.
        test::tiff t;
        // Each quote takes two characters once escaped in JSON, so these 127 become 254. Output
        // space worked out from the input length would fall short.
        t.text_bytes(0x010F, std::string(127, '"'));
        t.text_bytes(0x0110, "tab\there \"quoted\" back\\slash \x01\x1F ctl");
        // Valid UTF-8 sequences of two, three and four bytes come first. Then a lone E9 followed
        // by a space, and at the very end a three-byte sequence with its last byte missing, where
        // a decoder could read on past the text.
        t.text_bytes(
            0x0131,
            "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB7 latin1 \xE9 cut \xE6\x97");
        // Well-formed in shape but not allowed in UTF-8: a surrogate (U+D800), a code point past
        // U+10FFFF (U+110000) and an overlong slash. The trailing spaces test trimming.
        t.text_bytes(0x0132, "\xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF 2024:01:01   ");
        put(dir, "texts.jpg", test::jpeg({exif_of(t)}));
    }
}

void png_seeds(const std::filesystem::path& dir) {
    const bytes ihdr = test::chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
    const bytes idat =
        test::chunk("IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
    const bytes iend = test::chunk("IEND", {});
    const bytes text = test::chunk("tEXt", from_text("Comment\0hello"sv));
    put(dir, "text.png", concat({test::png_signature, ihdr, text, idat, iend}));
    // TEXt differs from tEXt only in the case of its first letter. PNG chunk types are
    // case-sensitive, so it is another type, and a comparison that ignores case would drop it.
    put(dir, "all-four.png",
        concat({test::png_signature, ihdr,
                test::chunk("iTXt", from_text("XML:com.adobe.xmp\0\0\0\0\0<x/>"sv)),
                test::chunk("zTXt", from_text("Raw\0\0x"sv)),
                test::chunk("eXIf", test::build(camera(true))),
                test::chunk("TEXt", from_text("kept")), idat, iend}));
    // The length is 4294967295. Adding the 12 bytes of length, type and checksum in 32 bits gives
    // 11, so a walk with 32-bit sums would step to a place inside the file.
    put(dir, "huge-length.png",
        concat(
            {test::png_signature, ihdr, {0xFF, 0xFF, 0xFF, 0xFF, 't', 'E', 'X', 't'}, idat, iend}));
    // Whole chunks follow IEND, then three loose bytes, too few for another chunk header.
    put(dir, "after-iend.png",
        concat({test::png_signature,
                ihdr,
                idat,
                iend,
                text,
                test::chunk("tIME", {7, 232, 1, 1, 0, 0, 0}),
                {1, 2, 3}}));
    put(dir, "signature-only.png", test::png_signature);
}

// The size is little-endian and counts the data alone, without the header or the pad byte. The
// name must be four characters long; nothing here checks it.
bytes riff_chunk(std::string_view name, const bytes& data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    bytes c = concat({from_text(name),
                      {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)},
                      data});
    // RIFF chunks start at even offsets. Three bytes of data give size 3, one pad byte and 12
    // bytes in all; without the pad the next chunk would be read one byte late.
    if (n % 2 != 0) c.push_back(0);
    return c;
}

bytes webp(std::initializer_list<bytes> chunks) {
    bytes body;
    for (const bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    // The RIFF size covers the WEBP tag and the chunks but not the first eight bytes. One chunk
    // with eight bytes of data makes a body of 16, a size of 20 and a file of 28. The chunks must
    // come from riff_chunk, already padded.
    const auto n = static_cast<std::uint32_t>(body.size() + 4);
    return concat({from_text("RIFF"),
                   {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                    static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)},
                   from_text("WEBP"),
                   body});
}

void webp_seeds(const std::filesystem::path& dir) {
    const bytes vp8x = riff_chunk("VP8X", {0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const bytes image = riff_chunk("VP8 ", from_text("bitstream"));
    const bytes exif = riff_chunk("EXIF", test::build(camera(false)));
    const bytes xmp = riff_chunk("XMP ", from_text("<x:xmpmeta/>"));
    put(dir, "extended.webp",
        webp({vp8x, riff_chunk("ICCP", from_text("icc")), image, exif, xmp,
              riff_chunk("ZZZZ", from_text("x"))}));
    // The TIFF data starts six bytes into the chunk, behind the prefix that JPEG uses.
    put(dir, "exif-prefix.webp",
        webp({vp8x, image,
              riff_chunk("EXIF", concat({from_text("Exif\0\0"sv), test::build(camera(true))}))}));
    // An animation frame has 16 bytes of its own fields before its nested chunks. The walk must
    // skip them and then descend, past an ALPH chunk of odd size, to find the unknown NOTE chunk.
    bytes frame(16, 0);
    put(dir, "animated.webp",
        webp({riff_chunk("VP8X", {0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              riff_chunk("ANIM", {0, 0, 0, 0, 0, 0}),
              riff_chunk("ANMF", concat({frame, riff_chunk("ALPH", {1}), image,
                                         riff_chunk("NOTE", from_text("n"))})),
              exif}));
    put(dir, "simple.webp", webp({riff_chunk("VP8L", from_text("lossless"))}));
    put(dir, "simple-exif.webp", webp({image, exif}));
    bytes past_end = webp({vp8x, image, exif});
    // Three bytes are taken off the end, so both the EXIF chunk's size and the RIFF size claim
    // more than the file holds.
    past_end.resize(past_end.size() - 3);
    put(dir, "cut.webp", past_end);
}

// HEIF containers, each reaching one form of the item walk.
void heif_seeds(const std::filesystem::path& dir) {
    namespace hb = test::heif;
    const bytes exif = hb::exif_item(test::build(camera(true)));
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    // Each call returns a fresh container, so a seed changes one part without touching the others.
    // In mdat the image takes bytes 0 to 15, the EXIF item starts at 16 and the XMP right after
    // it; the locations must follow that order.
    const auto standard = [&] {
        hb::spec s;
        s.items = {{1, "hvc1"}, {2, "Exif"}, {3, "mime", "application/rdf+xml"}};
        s.mdat = bytes(16, 0xAA);
        hb::append(s.mdat, exif);
        hb::append(s.mdat, xmp);
        s.locations = {
            {1, {{0, 16}}}, {2, {{16, exif.size()}}}, {3, {{16 + exif.size(), xmp.size()}}}};
        s.extra_meta = hb::iref("cdsc", {{2, 1}});
        return s;
    };
    put(dir, "standard.heic", hb::file(standard()));
    hb::spec v2 = standard();
    v2.form = {2, 8, 8, 8, 4};
    v2.major = "avif";
    put(dir, "iloc-v2-wide.avif", hb::file(v2));
    hb::spec v0 = standard();
    v0.form.version = 0;
    v0.large_mdat = true;
    put(dir, "iloc-v0-large-mdat.heic", hb::file(v0));
    hb::spec idat = standard();
    idat.idat = exif;
    // The trailing 1 makes the offset count from the idat box instead of the file. The mdat still
    // holds its own copy of the EXIF bytes, which no item points to any more.
    idat.locations[1] = {2, {{0, exif.size()}}, 1};
    put(dir, "exif-in-idat.heic", hb::file(idat));
    hb::spec split = standard();
    const std::uint64_t half = exif.size() / 2;
    // The second extent takes the remainder, so an odd size loses nothing: 101 bytes would split
    // into 50 and 51. The two halves have to be joined before the TIFF data can be parsed.
    split.locations[1].extents = {{16, half}, {16 + half, exif.size() - half}};
    split.mdat_to_end = true;
    put(dir, "exif-two-extents.heic", hb::file(split));
    hb::spec loop = standard();
    // Each item is derived from the other, so following these references without a limit would not
    // end.
    loop.extra_meta = hb::iref("dimg", {{1, 2}, {2, 1}});
    put(dir, "item-loop.heic", hb::file(loop));
    hb::spec overlap = standard();
    // The extent keeps its length but starts at 8, so it covers the last eight bytes of the image.
    // Clearing it would damage the picture.
    overlap.locations[1].extents[0].offset = 8;
    put(dir, "overlap.heic", hb::file(overlap));
    // What level private makes inert: a JPEG thumbnail, a mime item of
    // Exif, properties (one that shows, one that does not), top-level boxes.
    hb::spec places = standard();
    // Only the declared type changes; the item's bytes are still the XMP text. The jpeg item added
    // next shares the image's 16 bytes.
    places.items[2] = {3, "mime", "application/exif"};
    places.items.push_back({4, "jpeg"});
    places.locations.push_back({4, {{0, 16}}});
    bytes ipco_payload = hb::box("ispe", bytes(12, 0));
    hb::append(ipco_payload, hb::box("udes", bytes(12, 'u')));
    // Properties are numbered from 1 by their position in ipco: ispe is 1 and udes is 2. Item 1
    // uses both and item 4 only the first, so reordering ipco changes what these bytes say.
    bytes ipma = {0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 2, 0x81, 0x02, 0, 4, 1, 0x01};
    places.extra_meta = test::concat(
        {hb::iref("thmb", {{4, 1}}),
         hb::box("iprp", test::concat({hb::box("ipco", ipco_payload), hb::box("ipma", ipma)}))});
    places.extra_top =
        test::concat({hb::box("uuid", bytes(40, 'x')),
                      hb::box("moov", hb::box("udta", hb::box("\xA9xyz", bytes(8, '+'))))});
    put(dir, "private-places.heic", hb::file(places));
}

// The places the audit reads beyond EXIF directories: XMP of other
// namespaces and inner descriptions, blocks EXIF entries carry, a CIFF
// block, WebP _PMX and LIST/INFO chunks, and motion-photo videos.
void audit_seeds(const std::filesystem::path& dir) {
    namespace hb = test::heif;
    // The position is split: the latitude sits under a namespace of its own, the longitude in a
    // description nested inside another element. Single quotes keep the C++ literal readable.
    const std::string packet =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:foo='http://example.com/foo/1.0/' xmlns:exif='http://ns.adobe.com/exif/1.0/' "
        "foo:Latitude='48.85'><foo:City>Gotham</foo:City><foo:Shot><rdf:Description "
        "exif:GPSLongitude='2,17.67E'/></foo:Shot><foo:Model>X1</foo:Model></rdf:Description>"
        "</rdf:RDF></x:xmpmeta>";
    put(dir, "xmp-meanings.jpg",
        test::jpeg({test::segment(
            0xE1, concat({from_text("http://ns.adobe.com/xap/1.0/\0"sv), from_text(packet)}))}));
    test::tiff t = camera(false);
    t.text_bytes(0x02BC, packet);
    // The two bytes before Gotham are its length, 6, and must change with the text.
    t.text_bytes(0x83BB, "\x1C\x02\x5A\x00\x06Gotham"sv, 1);
    // One directory entry whose text, Oslo, is exactly four bytes and so sits in the entry's value
    // field, with no NUL and no offset.
    t.text_bytes(0x927C, "Panasonic\0\0\0\x01\x00\x6D\x00\x02\x00\x04\x00\x00\x00Oslo\0\0\0\0"sv,
                 1);
    put(dir, "exif-carries-blocks.jpg", test::jpeg({exif_of(t)}));
    const std::string_view make_model = "Canon\0Canon EOS 10D\0"sv;
    // The header is 18 + 8 = 26 bytes, the 0x1A it declares. The strings fill the first 20 bytes
    // after it, so 20 appears twice in the closing bytes: as their size and as the offset of the
    // table behind them. Changing make_model means changing both.
    const bytes ciff = concat({from_text("II\x1A\0\0\0HEAPJPGM\x02\0\x01\0"sv),
                               bytes(8, 0),
                               from_text(make_model),
                               {1, 0, 0x0A, 0x08, 20, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0}});
    put(dir, "ciff.jpg", test::jpeg({app0_jfif(), test::segment(0xE0, ciff)}));
    put(dir, "pmx-info.webp",
        webp(
            {riff_chunk("VP8X", {0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
             riff_chunk("VP8 ", from_text("bitstream")), riff_chunk("_PMX", from_text(packet)),
             riff_chunk("LIST", concat({from_text("INFO"), riff_chunk("ISFT", from_text("LeakCam")),
                                        riff_chunk("IART", from_text("Ann"))}))}));
    const std::string key = "com.apple.quicktime.location.ISO6709";
    const bytes position = from_text("+48.8584+002.2945/");
    // Each key's size includes eight bytes for the size and namespace fields. The box in ilst is
    // named by the number 1, the key's place in keys counted from one, and needs sv because it
    // begins with NUL.
    const bytes meta = hb::box(
        "meta",
        concat({hb::full_box("hdlr", 0, concat({bytes(4, 0), from_text("mdta"), bytes(13, 0)})),
                hb::full_box("keys", 0,
                             concat({hb::be(1, 4), hb::be(key.size() + 8, 4), from_text("mdta"),
                                     from_text(key)})),
                hb::box("ilst",
                        hb::box("\0\0\0\1"sv, hb::box("data", concat({hb::be(1, 4), hb::be(0, 4),
                                                                      position}))))}));
    const bytes udta = hb::box(
        "udta",
        concat({hb::box("\xA9xyz"sv, concat({hb::be(position.size(), 2), hb::be(0, 2), position})),
                hb::full_box("loci", 0,
                             concat({hb::be(0, 2), from_text("Here\0"sv), bytes(13, 0)}))}));
    // The same position appears twice, in the track's udta and in the movie's meta, so finding one
    // does not excuse missing the other.
    const bytes movie =
        concat({hb::box("ftyp", from_text("mp42\0\0\0\0isom"sv)), hb::box("mdat", bytes(16, 0)),
                hb::box("moov", concat({hb::box("trak", udta), meta}))});
    put(dir, "motion-photo.jpg", concat({test::jpeg({app0_jfif()}), movie}));
    // Here a text mark announces the video; in the seed above only the boxes themselves show that
    // a movie follows the JPEG.
    put(dir, "motion-photo-mark.jpg",
        concat({test::jpeg({app0_jfif()}), from_text("MotionPhoto_Data"), movie}));
}

}  // namespace

void gif_seeds(const std::filesystem::path& dir) {
    namespace g = test::gif;
    // At level 3 check_gif_output accepts only the graphic control, NETSCAPE and ICC extensions,
    // so this file has some that stay and some that must go. An application name is 11 characters,
    // identifier and code together.
    const bytes every = g::file(
        {g::application("NETSCAPE2.0", {1, 0, 0}), g::application("ICCRGBG1012", from_text("icc")),
         g::extension(0xFE, from_text("a comment")),
         g::xmp("<x:xmpmeta><exif:GPSLatitude>48,51N</exif:GPSLatitude>"
                "</x:xmpmeta>"),
         g::application("OTHERAPP1.0", from_text("note")), g::extension(0x01, from_text("plain")),
         g::graphic_control(), g::image()});
    put(dir, "every-block.gif", every);
    put(dir, "after-trailer.gif", concat({g::file({g::image()}), from_text("tail")}));
    put(dir, "no-trailer.gif", g::file({g::image()}, false));
    put(dir, "cut.gif", bytes(every.begin(), every.begin() + 60));
}

void jxl_seeds(const std::filesystem::path& dir) {
    namespace j = test::jxl;
    test::tiff t;
    t.ascii(0x010F, "Cam");
    const int gps = t.pointer(0x8825);
    t.ascii(1, "N", gps);
    t.rationals(2, {{48, 1}, {51, 1}, {0, 1}}, gps);
    const bytes tiff = test::build(t);
    put(dir, "exif-xml.jxl",
        j::file({j::exif(tiff), j::box("xml ", from_text("<x:xmpmeta/>")),
                 j::box("jumb", from_text("c2pa")), j::codestream()}));
    // An Exif box opens with an offset to its TIFF data. Here it is 6 instead of 0, so a reader
    // that ignores it starts in the wrong place.
    put(dir, "exif-offset.jxl", j::file({j::exif(tiff, 6), j::codestream()}));
    // The four zero bytes are that same offset, written by hand because brob takes the inner box's
    // content as it is.
    put(dir, "brob-exif.jxl",
        j::file({j::brob("Exif", concat({{0, 0, 0, 0}, tiff})), j::brob("xml ", from_text("<x/>")),
                 j::codestream()}));
    // A bare codestream has no boxes to walk, and check_jxl_output accepts it without looking
    // further.
    put(dir, "codestream.jxl", {0xFF, 0x0A, 0xFA, 1, 2, 3});
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seeds dir>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // Each directory must exist before its seeds are written. One that is already there is no
    // error, so the program can be run again.
    std::filesystem::create_directories(root / "jpeg");
    std::filesystem::create_directories(root / "png");
    std::filesystem::create_directories(root / "webp");
    jpeg_seeds(root / "jpeg");
    png_seeds(root / "png");
    webp_seeds(root / "webp");

    std::filesystem::create_directories(root / "heif");
    heif_seeds(root / "heif");
    std::filesystem::create_directories(root / "gif");
    gif_seeds(root / "gif");
    std::filesystem::create_directories(root / "jxl");
    jxl_seeds(root / "jxl");
    std::filesystem::create_directories(root / "audit");
    audit_seeds(root / "audit");
    return 0;
}
