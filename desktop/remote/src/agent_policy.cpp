/*
 * Gives a host three relay operations: making an agent invitation, building an agent policy and
 * sending that policy to each enrolled agent. The two relay calls each open their own session
 * first and turn any client error into its message text.
 */
#include "vyr/remote/agent_policy.hpp"

#include "relay_session.hpp"

namespace vyr::remote {

Result<std::string, std::string> create_remote_agent_invitation(const RemoteHost& host) {
  auto session = detail::relay_session(host);
  if (!session) return err(std::move(session).error());
  auto invitation = session->client.create_agent_invitation(session->config, session->secrets);
  if (!invitation) return err(invitation.error().message());
  return std::move(invitation).value();
}

relay::ManagedPolicy safe_agent_policy(std::string repository_id, const time::Clock& clock) {
  // The relay builder runs first and issued_at is then overwritten, so the issue time ends up in
  // the format_desktop form.
  relay::ManagedPolicy policy = relay::safe_managed_policy(std::move(repository_id), clock.now());
  policy.issued_at = time::format_desktop(clock.now());
  return policy;
}

Result<std::size_t, std::string> send_safe_agent_policy(const RemoteHost& host) {
  auto session = detail::relay_session(host);
  if (!session) return err(std::move(session).error());
  const auto& [paths, config, client, secrets] = *session;
  auto agents = client.agents(config, secrets);
  if (!agents) return err(agents.error().message());
  // Built once before the loop, so all agents get the same policy with one issue time.
  const relay::ManagedPolicy policy = safe_agent_policy(config.repository_id, host.now_clock());
  for (const auto& agent : *agents) {
    // The first failed send ends the run with its error; agents earlier in the list have already
    // been sent the policy.
    if (auto sent = client.send_agent_policy(config, secrets, agent.device_id, policy); !sent) {
      return err(sent.error().message());
    }
  }
  return agents->size();
}

}  // namespace vyr::remote
