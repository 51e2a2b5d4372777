// The engine's standard error, any bytes: always one valid UTF-8 sentence.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/common/text.hpp"
#include "vyr/core/engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string sentence = vyr::core::engine_error_sentence(bytes);
  if (sentence.rfind("Backup engine: ", 0) != 0 || !vyr::text::is_valid_utf8(sentence)) std::abort();
  if (sentence.find('\n') != std::string::npos) std::abort();
  return 0;
}
