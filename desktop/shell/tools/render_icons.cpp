// render_icons SVG OUT_DIR: the application icon in every form the package
// names, drawn from the one SVG:
//   WxH.png (16 to 512) and 128x128@2x.png  for the window manager and tray
//   icon.ico   PNG entries of 16, 32, 48 and 256
//   icon.icns  PNG entries of 16, 32, 128, 256 and 512
// The SVG is copied beside them as icon.svg.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "render_icons: %s\n", why.c_str());
  std::exit(1);
}

std::string png_of(const char* svg, int size) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(svg, size, size, FALSE, &error);
  if (pixbuf == nullptr) fail(std::string("the SVG could not be drawn: ") + (error ? error->message : "?"));
  gchar* bytes = nullptr;
  gsize length = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &length, "png", &error, nullptr)) fail("PNG encoding failed");
  std::string png(bytes, length);
  g_free(bytes);
  g_object_unref(pixbuf);
  return png;
}

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32le(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put32be(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
}

// ICONDIR, one ICONDIRENTRY per size, then the PNG images (a width of 256 is
// written as 0).
std::string ico(const std::map<int, std::string>& pngs, const std::vector<int>& sizes) {
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<unsigned>(sizes.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
  for (int s : sizes) {
    out += static_cast<char>(s >= 256 ? 0 : s);
    out += static_cast<char>(s >= 256 ? 0 : s);
    out += '\0';  // no palette
    out += '\0';
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32le(out, static_cast<std::uint32_t>(pngs.at(s).size()));
    put32le(out, offset);
    offset += static_cast<std::uint32_t>(pngs.at(s).size());
  }
  for (int s : sizes) out += pngs.at(s);
  return out;
}

// "icns", the total length, then typed PNG elements (type, length with its
// 8-byte head, data), all big-endian.
std::string icns(const std::map<int, std::string>& pngs) {
  const std::pair<const char*, int> elements[] = {
      {"icp4", 16}, {"icp5", 32}, {"ic07", 128}, {"ic08", 256}, {"ic09", 512}};
  std::string body;
  for (const auto& [type, size] : elements) {
    body += type;
    put32be(body, static_cast<std::uint32_t>(pngs.at(size).size() + 8));
    body += pngs.at(size);
  }
  std::string out = "icns";
  put32be(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) fail("could not write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: render_icons SVG OUT_DIR");
  const std::filesystem::path out_dir = argv[2];
  std::filesystem::create_directories(out_dir);
  std::map<int, std::string> pngs;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    pngs[size] = png_of(argv[1], size);
    write(out_dir / (std::to_string(size) + "x" + std::to_string(size) + ".png"), pngs[size]);
  }
  write(out_dir / "128x128@2x.png", pngs[256]);
  write(out_dir / "icon.ico", ico(pngs, {16, 32, 48, 256}));
  write(out_dir / "icon.icns", icns(pngs));
  std::ifstream svg(argv[1], std::ios::binary);
  write(out_dir / "icon.svg", std::string(std::istreambuf_iterator<char>(svg), {}));
  return 0;
}
