// vyr-agent-writer: seals objects and whole recovery points the way an agent
// does, for poking at a target repository by hand.
//
//   vyr-agent-writer seal  --secret-file F --kind chunk|manifest|index [--compress]
//                          [--nonce HEX24] [--flip OFFSET] INPUT OUTPUT
//   vyr-agent-writer point --secret-file F --source DIR --repository DIR
//                          [--segment-size N] [--chunk-size N] [--snapshot-id ID]
//                          [--source-id ID] [--created-at RFC3339] [--no-compress]
//
// The secret file holds the 32-byte root secret, raw (exactly 32 bytes) or as
// 64 hex digits with an optional line ending; it is never taken on the
// command line. `point` prints the root object's
// identifier, its file's SHA-256 and every object identifier, one per line.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyr/agent_writer/recovery_point.hpp"
#include "vyr/agent_writer/sealing.hpp"
#include "vyr/common/hex.hpp"

namespace aw = vyr::agent_writer;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  if (!vyr::hex::decode_into(text, out)) throw std::runtime_error("not " + std::to_string(2 * N) + " hexadecimal digits");
  return out;
}

aw::AgentKeys keys_from(const std::string& secret_file) {
  std::string s = read_file(secret_file);
  std::array<std::uint8_t, 32> secret{};
  // Exactly 32 bytes are the raw secret, whatever its last byte: a random
  // secret ends in a line feed or a carriage return 1 time in 128. Only the
  // hex form may carry a line ending.
  if (s.size() == 32) {
    std::copy(s.begin(), s.end(), secret.begin());
  } else {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    secret = from_hex<32>(s);
  }
  aw::AgentKeys keys = aw::derive_keys(secret);
  secret.fill(0);
  return keys;
}

struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

Args parse(int argc, char** argv, const std::vector<std::string>& flags) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
        a.options[arg] = "1";
      } else if (i + 1 < argc) {
        a.options[arg] = argv[++i];
      } else {
        throw std::runtime_error("missing value for " + arg);
      }
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

const std::string& need(const Args& a, const std::string& name) {
  const auto it = a.options.find(name);
  if (it == a.options.end()) throw std::runtime_error("missing " + name);
  return it->second;
}

int seal(const Args& a) {
  if (a.positional.size() != 2) throw std::runtime_error("seal needs INPUT and OUTPUT");
  const aw::AgentKeys keys = keys_from(need(a, "--secret-file"));
  aw::SealOptions o;
  const std::string& kind = need(a, "--kind");
  if (kind == "chunk") {
    o.kind = aw::kChunk;
    o.label = aw::IdLabel::Chunk;
  } else if (kind == "manifest" || kind == "index") {
    o.kind = aw::kManifest;
    o.label = kind == "manifest" ? aw::IdLabel::Manifest : aw::IdLabel::ManifestIndex;
  } else {
    throw std::runtime_error("kind is chunk, manifest or index");
  }
  o.compress = a.options.count("--compress") > 0;
  if (a.options.count("--nonce")) o.nonce = from_hex<12>(a.options.at("--nonce"));
  std::string file = aw::seal_object(keys, read_file(a.positional[0]), o);
  if (a.options.count("--flip")) file = aw::flip_byte(std::move(file), std::stoul(a.options.at("--flip")));
  std::ofstream out(a.positional[1], std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  if (!out) throw std::runtime_error("cannot write " + a.positional[1]);
  std::cout << vyr::hex::encode(std::span<const std::uint8_t>(
                   reinterpret_cast<const std::uint8_t*>(file.data()) + 20, 32))
            << "\n";
  return 0;
}

int point(const Args& a) {
  const aw::AgentKeys keys = keys_from(need(a, "--secret-file"));
  aw::PointSpec spec;
  if (a.options.count("--snapshot-id")) spec.snapshot_id = a.options.at("--snapshot-id");
  if (a.options.count("--source-id")) spec.source_id = a.options.at("--source-id");
  if (a.options.count("--created-at")) spec.created_at = a.options.at("--created-at");
  if (a.options.count("--segment-size")) spec.segment_size = std::stoul(a.options.at("--segment-size"));
  if (a.options.count("--chunk-size")) spec.chunk_size = std::stoul(a.options.at("--chunk-size"));
  spec.compress = a.options.count("--no-compress") == 0;
  const fs::path source = need(a, "--source");
  for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
    aw::SourceEntry e;
    e.path = fs::relative(it->path(), source).generic_string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) throw std::runtime_error("cannot stat " + it->path().string());
    e.mode = st.st_mode & 07777;
    e.modified_unix_nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (S_ISDIR(st.st_mode)) {
      e.directory = true;
    } else if (S_ISREG(st.st_mode)) {
      e.content = read_file(it->path());
    } else {
      continue;  // links and devices are not part of a recovery point
    }
    spec.entries.push_back(std::move(e));
  }
  const aw::RecoveryPoint p = aw::build_recovery_point(keys, spec);
  aw::write_objects(p, need(a, "--repository"));
  std::cout << "manifest " << p.manifest_id << "\nsha256 " << p.manifest_sha256 << "\n";
  for (const std::string& id : p.object_ids) std::cout << "object " << id << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "seal") return seal(parse(argc, argv, {"--compress"}));
    if (command == "point") return point(parse(argc, argv, {"--no-compress"}));
    std::cerr << "usage: vyr-agent-writer seal|point ...\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "vyr-agent-writer: " << e.what() << "\n";
    return 1;
  }
}
