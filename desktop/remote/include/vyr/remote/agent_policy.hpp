#pragma once
// Two commands for the person at the target: a one-time invitation with
// which another machine enrols as an agent of this repository, and the safe
// backup policy offered to every authorised agent.
#include <cstddef>
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/relay/managed_policy.hpp"
#include "vyr/remote/remote_host.hpp"

namespace vyr::remote {

// The invitation text as the relay service returned it (a bearer token:
// answered, never logged).
Result<std::string, std::string> create_remote_agent_invitation(const RemoteHost& host);

// The safe policy of this call: revision from a first clock reading,
// issuedAt from a second.
relay::ManagedPolicy safe_agent_policy(std::string repository_id, const time::Clock& clock);

// Offers one safe policy to every agent of the relay's list, in its order,
// online or not; the first refusal stops and is answered (earlier offers
// stay sent). Answers how many agents were offered it.
Result<std::size_t, std::string> send_safe_agent_policy(const RemoteHost& host);

}  // namespace vyr::remote
