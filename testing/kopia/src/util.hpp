#pragma once
// Small helpers of the stand-in: hashing, random ids, times, files.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kopia_fake {

namespace fs = std::filesystem;

std::string sha256_hex(std::string_view data);
std::string random_hex(std::size_t bytes);

// Nanoseconds since the epoch <-> "YYYY-MM-DDTHH:MM:SS[.fraction]Z" with 0 to
// 9 fraction digits, trailing zeros removed (as the engine writes times).
std::int64_t now_ns();
std::string format_time(std::int64_t ns);
bool parse_time(std::string_view text, std::int64_t& ns);

std::int64_t mtime_ns(const struct stat& st);

// Whole-file read and an atomic replace (temporary file, rename); both end
// the process with an engine error line on failure.
std::string read_file(const fs::path& path);
bool try_read_file(const fs::path& path, std::string& out);
void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// The engine's defaults for a new connection: this machine's host name
// (first label, lower case) and the login name of the user.
std::string host_name();
std::string user_name();

// The engine's form of a source path: absolute, lexically normal, no
// trailing separator (symbolic links are not resolved).
std::string source_path(const std::string& given);

// Mode bits as four octal digits, and back.
std::string mode_text(unsigned mode);
unsigned parse_mode(const std::string& text);

}  // namespace kopia_fake
