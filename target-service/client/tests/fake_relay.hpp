#pragma once
// The fake relay fixture under the names the relay client's tests use.
#include "vyr/test_support/fake_relay.hpp"

namespace vyr::client::testing {

namespace fs = std::filesystem;
using json::Json;
using test_support::fake_relay_script;
using test_support::FakeRelay;
using test_support::tls_material;

}  // namespace vyr::client::testing
