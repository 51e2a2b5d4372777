#pragma once
// A byte buffer that is overwritten with zeros when it is dropped. Its size
// is fixed at construction, so no reallocation leaves an unwiped copy behind.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

namespace vyr::relay {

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
  void reset() {
    if (data_) {
      OPENSSL_cleanse(data_, size_);
      delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vyr::relay
