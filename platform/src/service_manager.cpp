#include "vyr/platform/service_manager.hpp"

#include <unistd.h>

#include "vyr/common/text.hpp"

namespace vyr::platform {
namespace {

process::Command call(const ServiceDefinition& d, std::vector<std::string> args) {
  if (d.flavour == ServiceFlavour::systemd) args.insert(args.begin(), "--user");
  process::Command command;
  command.program = d.manager;
  command.args = std::move(args);
  return command;
}

// Digits only, one leading "+" allowed, within 32 bits.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

struct Ran {
  bool success = false;
  std::string out;
};

// Output past the bound or a hang counts as a failed call.
Ran run(const process::Command& command) {
  auto captured = process::run_capture_bounded(command, kMaxManagerOutputBytes, kManagerCallLimit);
  if (!captured || captured->out_overflow || captured->timed_out) return {};
  return {captured->exit.success(), std::move(captured->out)};
}

}  // namespace

ServiceDefinition receiver_service_definition(std::string_view label, const std::filesystem::path& manager,
                                              const std::filesystem::path& package_folder) {
  ServiceDefinition d;
  d.manager = manager;
  d.user_id = ::getuid();
#ifdef __APPLE__
  d.flavour = ServiceFlavour::launchd;
  d.service = std::string(label);
  d.definition_file = std::filesystem::path("/Library/LaunchAgents") / (std::string(label) + ".plist");
  (void)package_folder;
#else
  d.flavour = ServiceFlavour::systemd;
  d.service = std::string(label) + ".service";
  d.definition_file = package_folder / d.service;
#endif
  return d;
}

ServiceCommands service_commands(const ServiceDefinition& d) {
  ServiceCommands c;
  if (d.flavour == ServiceFlavour::launchd) {
    const std::string domain = "gui/" + std::to_string(d.user_id);
    const std::string target = domain + "/" + d.service;
    c.state = call(d, {"print", target});
    c.main_pid = c.state;
    c.load = {call(d, {"bootstrap", domain, d.definition_file.string()})};
    c.enable = call(d, {"enable", target});
    c.restart = call(d, {"kickstart", "-k", target});
  } else {
    c.state = call(d, {"show", "-p", "LoadState", "--value", d.service});
    c.main_pid = call(d, {"show", "-p", "MainPID", "--value", d.service});
    c.load = {call(d, {"link", d.definition_file.string()}), call(d, {"daemon-reload"})};
    c.enable = call(d, {"enable", d.service});
    c.restart = call(d, {"restart", d.service});
  }
  return c;
}

std::optional<std::uint32_t> parse_launchd_pid(std::string_view output) {
  if (!text::is_valid_utf8(output)) return std::nullopt;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    const std::string trimmed = text::trim(line);
    constexpr std::string_view kPrefix = "pid = ";
    if (!std::string_view(trimmed).starts_with(kPrefix)) continue;
    if (auto pid = decimal_u32(std::string_view(trimmed).substr(kPrefix.size()))) return pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_systemd_pid(std::string_view output) {
  if (!text::is_valid_utf8(output)) return std::nullopt;
  auto pid = decimal_u32(text::trim(output));
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

CommandServiceManager::CommandServiceManager(ServiceDefinition definition)
    : definition_(std::move(definition)), commands_(service_commands(definition_)) {}

bool CommandServiceManager::loaded() {
  const Ran ran = run(commands_.state);
  if (definition_.flavour == ServiceFlavour::launchd) return ran.success;
  // systemctl show answers 0 for a unit it does not know, with "not-found".
  return ran.success && text::trim(ran.out) == "loaded";
}

std::optional<std::uint32_t> CommandServiceManager::main_pid() {
  const Ran ran = run(commands_.main_pid);
  if (!ran.success) return std::nullopt;
  return definition_.flavour == ServiceFlavour::launchd ? parse_launchd_pid(ran.out) : parse_systemd_pid(ran.out);
}

bool CommandServiceManager::load() {
  for (const auto& command : commands_.load) {
    if (!run(command).success) return false;
  }
  return true;
}

bool CommandServiceManager::enable() { return run(commands_.enable).success; }
bool CommandServiceManager::restart() { return run(commands_.restart).success; }

}  // namespace vyr::platform
