#pragma once
// The error value of every relay-protocol operation: a kind and one fixed
// English sentence, which is the error's whole text. No sentence carries a
// variable part, so the constructor only accepts texts known at compile time.
#include <iosfwd>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"

namespace vyr::relay {

class AgentError {
 public:
  enum Kind {
    Protocol,  // a record, envelope, request or input breaks a protocol rule
    Crypto,    // the random source or a cryptographic operation failed
    Policy,    // a managed agent policy breaks its rules
  };

  consteval AgentError(Kind kind, const char* sentence) : kind_(kind), sentence_(sentence) {}

  Kind kind() const { return kind_; }
  std::string_view sentence() const { return sentence_; }
  std::string message() const { return std::string(sentence_); }

  friend bool operator==(const AgentError& a, const AgentError& b) {
    return a.kind_ == b.kind_ && a.sentence_ == b.sentence_;
  }

 private:
  Kind kind_;
  std::string_view sentence_;
};

std::ostream& operator<<(std::ostream& out, const AgentError& error);

template <class T>
using AgentResult = Result<T, AgentError>;

// The random source's one failure, shared by every operation that draws bytes.
inline constexpr AgentError kRandomnessUnavailable{AgentError::Crypto, "Secure randomness is unavailable"};

}  // namespace vyr::relay
