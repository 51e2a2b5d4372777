#pragma once
// User notifications: one title and one body, shown by the desktop's
// notification service. Callers that only report an outcome ignore a failure.
#include <mutex>
#include <string>
#include <vector>

#include "vyr/common/result.hpp"

namespace vyr::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // The error is the service's own description, for developers.
  virtual Status notify(const std::string& title, const std::string& body) = 0;
};

// The freedesktop notification service on the session bus, through
// libnotify. `application_name` is what the service shows as the sender.
class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(std::string application_name);
  Status notify(const std::string& title, const std::string& body) override;

 private:
  const std::string application_name_;
  std::mutex mu_;  // libnotify's proxy is shared and not meant for two threads at once
};

// For tests: keeps every notification; fails while told to.
class RecordingNotifier final : public Notifier {
 public:
  struct Shown {
    std::string title;
    std::string body;
    bool operator==(const Shown&) const = default;
  };
  Status notify(const std::string& title, const std::string& body) override;
  std::vector<Shown> shown() const;
  void fail(bool failing);

 private:
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
  bool failing_ = false;
};

}  // namespace vyr::platform
