#pragma once
// The application handle as the remote side takes it: what the shell
// supplies (its resource folder, its blocking pool, the secret store) and
// the receiver's outside world (the installed receiver program, the service
// manager, the relay service, the clock). The product fills it once; tests
// point each part at a stand-in.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vyr/client/target_client.hpp"
#include "vyr/common/time.hpp"
#include "vyr/platform/secret_store.hpp"
#include "vyr/platform/service_manager.hpp"
#include "vyr/remote/resource_folder.hpp"

namespace vyr::remote {

struct RemoteHost {
  std::shared_ptr<const ResourceFolder> resources;
  // The system's secret store, holding the receiver's identity.
  std::shared_ptr<platform::SecretStore> secret_store;
  // The receiver program the package installs, asked for its version, and
  // how long it may take to answer.
  std::filesystem::path installed_receiver;
  std::chrono::milliseconds receiver_call_limit{10'000};
  // The receiver's background service.
  std::shared_ptr<platform::ServiceManager> service_manager;
  // The relay service an enrolment uses (the build's origins), the host
  // name the status message names, and the client's test-only options.
  std::string api_origin;
  std::string connect_origin;
  std::string service_host;
  client::ClientOptions client_options;
  // The time every freshness test reads, and the pause between attempts.
  std::shared_ptr<const time::Clock> clock;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts a detached task on the shell's blocking pool.
  std::function<void(std::function<void()>)> run_blocking;

  const time::Clock& now_clock() const { return clock ? *clock : time::system_clock(); }
  void pause(std::chrono::milliseconds d) const {
    if (sleep) {
      sleep(d);
    } else {
      client::real_sleep(d);
    }
  }
};

// The relay settings of this build: the built-in origins and service host.
// The other members are left for the caller.
RemoteHost built_in_remote_host();

}  // namespace vyr::remote
