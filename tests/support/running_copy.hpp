#pragma once
// A test service standing in for the running app towards a second start: it gives the proof the
// real app gives, knowing the token of the control.json it is reached through.
#include "app/control_client.hpp"
#include "support/test_service.hpp"

namespace kv::testing {

inline Reply instance_proof_reply(const RecordedRequest& r) {
  const auto address = read_control_address();
  const auto challenge = r.header(kChallengeHeader);
  if (!address || !challenge) return Reply::json(403, Json{{"error", "forbidden"}});
  return Reply::json(200, Json{{"proof", instance_proof(address->token, *challenge)}});
}

inline void answer_as_running_copy(TestService& service) {
  service.on("GET", std::string(kInstanceProofPath), instance_proof_reply);
}

}  // namespace kv::testing
