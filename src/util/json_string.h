// The one JSON string writer of the audit's documents and the command's
// output: any bytes in, valid JSON out.
#ifndef PHOTOMETA_UTIL_JSON_STRING_H
#define PHOTOMETA_UTIL_JSON_STRING_H

#include <string>
#include <string_view>

namespace photometa {

// `bytes` as a quoted JSON string. Bytes that are not UTF-8 become the lone
// surrogates \udc80..\udcff, the escape Python's os.fsdecode reads back, so
// a host can get the original bytes back. Throws std::bad_alloc.
void append_json_string(std::string& out, std::string_view bytes);
std::string json_string(std::string_view bytes);

}  // namespace photometa

#endif  // PHOTOMETA_UTIL_JSON_STRING_H
