// Build tool: compresses every file under a folder with Brotli and writes a
// C++ source holding the table the shell serves the page from.
//
//     embed_assets OUTPUT.cpp FOLDER
//
// Keys are "/" + the path below FOLDER; entries are sorted by key so that the
// output depends only on the files.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::string mime;
  std::string compressed;
  std::size_t decoded_size = 0;
};

std::string mime_of(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".json") return "application/json";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain";
  return "application/octet-stream";
}

bool compress(const std::string& in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 64;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C string literal of the key; keys come from file names, so every byte
// outside plain printable ASCII is escaped.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c > 0x7e || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets OUTPUT.cpp FOLDER\n");
    return 2;
  }
  const fs::path root = argv[2];
  std::vector<Entry> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", it->path().c_str());
      return 1;
    }
    Entry e;
    e.key = "/" + fs::relative(it->path(), root).generic_string();
    e.mime = mime_of(it->path());
    e.decoded_size = bytes.size();
    if (!compress(bytes, e.compressed)) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", it->path().c_str());
      return 1;
    }
    entries.push_back(std::move(e));
  }
  if (ec) {
    std::fprintf(stderr, "embed_assets: cannot list %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::ostringstream out;
  out << "// Written by embed_assets; do not edit.\n#include \"vyr/shell/generated_config.hpp\"\n\n"
         "namespace vyr::shell {\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "const unsigned char kAsset" << i << "[] = {";
    for (std::size_t j = 0; j < entries[i].compressed.size(); ++j) {
      if (j % 20 == 0) out << "\n ";
      out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(entries[i].compressed[j])) << ',';
    }
    out << "\n};\n";
  }
  out << "}  // namespace\n\nconst AssetEntry kEmbeddedAssets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "  {" << literal(entries[i].key) << ", " << literal(entries[i].mime) << ", kAsset" << i << ", "
        << entries[i].compressed.size() << ", " << entries[i].decoded_size << "},\n";
  }
  if (entries.empty()) out << "  {nullptr, nullptr, nullptr, 0, 0},\n";
  out << "};\nconst std::size_t kEmbeddedAssetCount = " << entries.size() << ";\n\n}  // namespace vyr::shell\n";

  const fs::path output = argv[1];
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.good()) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  fs::rename(temp, output, ec);
  if (ec) {
    std::fprintf(stderr, "embed_assets: cannot write %s: %s\n", output.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
