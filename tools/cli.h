// The pieces the photometa command's units share.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

using arguments = std::span<const std::string_view>;

// ---- text.cpp: names and messages -----------------------------------------

// A quoted JSON string. Bytes that are not UTF-8 become the lone surrogates
// \udc80..\udcff, the escape that Python's os.fsdecode uses, so a host can
// get the original bytes back.
std::string json_string(std::string_view bytes);

// A file name safe to print on a terminal: control characters and bytes that
// are not UTF-8 appear as \xNN.
std::string display_name(std::string_view bytes);

// "photometa: FILE: REASON" on standard error.
void print_file_error(std::string_view file, std::string_view reason);

// A usage error on standard error, with the pointer to the command's help.
void print_usage_error(std::string_view command, std::string_view message);

// ---- reasons.cpp: why a file could not be used, in plain words ------------

// Why the file cannot be opened for reading, or nothing when it can.
std::optional<std::string> open_problem(const char* path);

// As open_problem, and also an empty file or one over the library's 64 MiB.
std::optional<std::string> load_problem(const char* path);

// The plain reason behind one of exif_read's error documents.
std::string read_error_reason(const char* path, std::string_view document);

// An errno value in the same plain words.
std::string plain_reason(int error_number);

// ---- commands --------------------------------------------------------------

int run_read(arguments args);
int run_gps(arguments args);
int run_supported(arguments args);
int run_strip(arguments args);

}  // namespace cli
