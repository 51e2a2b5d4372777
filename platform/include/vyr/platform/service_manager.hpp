#pragma once
// A per-user background service as the system's service manager runs it.
// On macOS launchd through launchctl in the user's GUI domain, with the
// property list installed with the package; on Linux a systemd user unit
// file shipped in the package, linked into the user's manager. The desktop
// never writes either file. Both spell the same four steps: ask whether the
// service is loaded (and which process runs it), load it, enable it and
// restart it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/process.hpp"

namespace vyr::platform {

enum class ServiceFlavour { launchd, systemd };

struct ServiceDefinition {
  ServiceFlavour flavour = ServiceFlavour::systemd;
  // The manager program: "/bin/launchctl", or systemctl (a setting, so that
  // tests run a stand-in).
  std::filesystem::path manager;
  // launchd: the label; systemd: the unit's name ("<label>.service").
  std::string service;
  // The property list or the unit file; it must exist before any call.
  std::filesystem::path definition_file;
  // launchd's GUI domain is "gui/<real user id>".
  uid_t user_id = 0;
};

// The definition of `label` for this platform: on Linux the unit
// "<label>.service" in `package_folder`, on macOS the property list in
// /Library/LaunchAgents, the real user id of this process.
ServiceDefinition receiver_service_definition(std::string_view label, const std::filesystem::path& manager,
                                              const std::filesystem::path& package_folder);

// The command lines of each step.
struct ServiceCommands {
  process::Command state;              // launchd: print (exit 0: loaded); systemd: show LoadState
  process::Command main_pid;           // launchd: print; systemd: show MainPID
  std::vector<process::Command> load;  // launchd: bootstrap; systemd: link, then daemon-reload
  process::Command enable;
  process::Command restart;            // launchd: kickstart -k; systemd: restart
};
ServiceCommands service_commands(const ServiceDefinition& definition);

// The limits of one manager call: its output is not read past
// kMaxManagerOutputBytes + 1 bytes and a call that hangs is killed.
inline constexpr std::size_t kMaxManagerOutputBytes = 1'048'576;
inline constexpr std::chrono::seconds kManagerCallLimit{10};

// The process id in launchctl's "print" output: the first line that, trimmed
// of white space, reads "pid = " and a decimal unsigned 32-bit number
// (digits only, one leading "+" allowed). None for output that is not UTF-8
// or has no such line.
std::optional<std::uint32_t> parse_launchd_pid(std::string_view output);
// systemctl's "show -p MainPID --value": the trimmed output is the number
// (same form); 0 means no process.
std::optional<std::uint32_t> parse_systemd_pid(std::string_view output);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual const std::filesystem::path& definition_file() const = 0;
  // The manager knows the service (launchd: print succeeds; systemd:
  // LoadState is "loaded").
  virtual bool loaded() = 0;
  // The process that runs the service now; none when there is none or the
  // manager cannot say.
  virtual std::optional<std::uint32_t> main_pid() = 0;
  // Each true when every command of the step ran and exited with 0.
  virtual bool load() = 0;
  virtual bool enable() = 0;
  virtual bool restart() = 0;
};

// The real manager, its program run through the child-process layer.
class CommandServiceManager final : public ServiceManager {
 public:
  explicit CommandServiceManager(ServiceDefinition definition);
  const std::filesystem::path& definition_file() const override { return definition_.definition_file; }
  bool loaded() override;
  std::optional<std::uint32_t> main_pid() override;
  bool load() override;
  bool enable() override;
  bool restart() override;

 private:
  ServiceDefinition definition_;
  ServiceCommands commands_;
};

}  // namespace vyr::platform
