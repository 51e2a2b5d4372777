/*
 * Turns system facilities into plain values: digests, random hex, timestamps, file contents, host
 * and user names, paths and mode bits. The functions keep no state between calls, so they can be
 * called in any order. Failures take one of three ways: fail_message ends the run, a false result
 * leaves the decision to the caller, and the name lookups fall back to fixed text. Reading and
 * writing build on the smaller helpers, with read_file wrapping try_read_file and
 * write_file_atomic taking its temporary name from random_hex.
 */
#include "util.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "output.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/sha256.hpp"

namespace kopia_fake {

std::string sha256_hex(std::string_view data) {
  auto digest = vyr::sha256_hex(data);
  if (!digest) fail_message("unable to compute hash");
  return *digest;
}

// The result has two characters per byte, so random_hex(6) gives 12.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    fail_message("unable to generate random identifier");
  }
  return vyr::hex::encode(raw);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string format_time(std::int64_t ns) {
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch leaves a negative fraction. For ns
  // = -1 the fraction becomes 999999999 and the seconds -1, printed as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // As Go's RFC 3339 with nanoseconds: the fraction loses its trailing
  // zeros, and goes entirely when it is zero.
  if (frac != 0) {
    char digits[16];
    // Nine padded digits keep the leading zeros: 5000000 ns is ".005000000", then ".005". The
    // fraction is not zero here, so trimming stops at a digit before it reaches the point.
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

// Writes ns only on success; a refused text leaves the caller's value as it was.
bool parse_time(std::string_view text, std::int64_t& ns) {
  // "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z".
  auto number = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  // The length test comes first: 19 characters of date and time plus at least one more make the
  // fixed positions and text[19] readable.
  if (text.size() < 20 || !number(0, 4, tm.tm_year) || text[4] != '-' || !number(5, 2, tm.tm_mon) ||
      text[7] != '-' || !number(8, 2, tm.tm_mday) || text[10] != 'T' || !number(11, 2, tm.tm_hour) ||
      text[13] != ':' || !number(14, 2, tm.tm_min) || text[16] != ':' || !number(17, 2, tm.tm_sec)) {
    return false;
  }
  std::size_t at = 19;
  std::int64_t frac = 0;
  if (text[at] == '.') {
    std::size_t digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (digits == 9) return false;
      frac = frac * 10 + (text[at] - '0');
    }
    if (digits == 0) return false;
    // Scales the digits read to nanoseconds: ".5" is read as 5 and grows to 500000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  // The "Z" must be the last character, so trailing text is refused.
  if (at + 1 != text.size() || text[at] != 'Z') return false;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  ns = static_cast<std::int64_t>(timegm(&tm)) * 1000000000 + frac;
  return true;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Clears out only once the file is open. A read that fails later returns false with the part read
// so far still in out.
bool try_read_file(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is a retry, not an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string read_file(const fs::path& path) {
  std::string out;
  if (!try_read_file(path, out)) {
    fail_message("unable to read " + path.string() + ": " + std::strerror(errno));
  }
  return out;
}

void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  // The temporary file sits beside the target because rename replaces atomically only within one
  // filesystem. O_EXCL refuses a name that already exists.
  fs::path tmp = path;
  tmp += ".tmp-" + random_hex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail_message("unable to write " + path.string() + ": " + std::strerror(errno));
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail_message("unable to write " + path.string() + ": " + std::strerror(e));
    }
    // write may take only part of the data, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::fchmod(fd, mode);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fail_message("unable to write " + path.string() + ": " + std::strerror(e));
  }
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "nohost";
  // As the engine names this machine: the first label, lower-cased.
  std::string name = buf;
  // Without a dot find returns npos, and min keeps the whole name.
  name.resize(std::min(name.size(), name.find('.')));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string user_name() {
  if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "user";
}

std::string source_path(const std::string& given) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(given), ec);
  if (ec) p = given;
  // Normalising "/data/x/" keeps its final slash, which the loop removes; "/" itself stays.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string mode_text(unsigned mode) {
  char buf[8];
  // The mask drops the file type bits and keeps setuid, setgid and sticky: 0100644 gives "0644".
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

// Text that does not start with an octal number gives 0.
unsigned parse_mode(const std::string& text) {
  return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 8)) & 07777;
}

}  // namespace kopia_fake
