#include "vyr/platform/notifier.hpp"

#include <libnotify/notify.h>

namespace vyr::platform {

DesktopNotifier::DesktopNotifier(std::string application_name) : application_name_(std::move(application_name)) {}

Status DesktopNotifier::notify(const std::string& title, const std::string& body) {
  std::lock_guard<std::mutex> lk(mu_);
  // Initialised on first use, so a process that never notifies never
  // touches the session bus.
  if (!notify_is_initted() && !notify_init(application_name_.c_str())) {
    return err("The notification library could not start.");
  }
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  if (notification == nullptr) return err("The notification could not be built.");
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error) != FALSE;
  g_object_unref(notification);
  if (!shown) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return err("The notification service refused the notification: " + message);
  }
  return ok_status();
}

Status RecordingNotifier::notify(const std::string& title, const std::string& body) {
  std::lock_guard<std::mutex> lk(mu_);
  if (failing_) return err("The notification service is unavailable.");
  shown_.push_back({title, body});
  return ok_status();
}

std::vector<RecordingNotifier::Shown> RecordingNotifier::shown() const {
  std::lock_guard<std::mutex> lk(mu_);
  return shown_;
}

void RecordingNotifier::fail(bool failing) {
  std::lock_guard<std::mutex> lk(mu_);
  failing_ = failing;
}

}  // namespace vyr::platform
