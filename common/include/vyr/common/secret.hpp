#pragma once
// Secret bytes and the one way they are wiped: OPENSSL_cleanse, which the
// optimiser cannot drop. Every type that holds a secret is move-only, so no
// stray copy outlives the operation that holds it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr {

void wipe(std::span<std::uint8_t> bytes) noexcept;
void wipe(std::span<char> bytes) noexcept;
// The whole capacity, not only the current contents (a shorter value written
// over a longer one, or a cleared one, leaves its old bytes behind); the
// container is left empty and keeps its zeroed memory.
void wipe(std::string& text) noexcept;
void wipe(std::vector<std::uint8_t>& bytes) noexcept;

// Wipes the text (or every text of the list) it watches when it goes out of
// scope, on every path out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(&text) {}
  explicit WipeOnExit(std::vector<std::string>& texts) : texts_(&texts) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (text_) wipe(*text_);
    if (texts_) {
      for (std::string& t : *texts_) wipe(t);
    }
  }

 private:
  std::string* text_ = nullptr;
  std::vector<std::string>* texts_ = nullptr;
};

// A byte buffer that is wiped when it is dropped. Its size is fixed at
// construction, so no reallocation leaves an unwiped copy behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}
  ~SecretBytes() { reset(); }

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // The bytes as text, for handing the plaintext to a JSON reader.
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  void reset() noexcept {
    if (data_) {
      wipe(std::span<std::uint8_t>(data_, size_));
      delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A fixed-size secret (a key, a shared value) wiped when it is dropped.
template <std::size_t N>
struct SecretArray {
  std::array<std::uint8_t, N> bytes{};

  SecretArray() = default;
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { wipe(bytes); }
};

}  // namespace vyr
