// Reading the rendezvous queue's records as the relay service sends them.
#include <gtest/gtest.h>

#include <string>

#include "vyr/common/json.hpp"
#include "vyr/relay/rendezvous_queue.hpp"

namespace vyr::relay {
namespace {

using json::Json;

Json ciphertext() {
  return Json::parse(R"({"algorithm":"X25519-AES256GCM-HKDFSHA256-v1","ciphertext":"AAAA",
    "ephemeralPublicKey":"BBBB","nonce":"CCCC","schema":"vyr.rendezvous-ciphertext.v1"})");
}

Json envelope() {
  return Json::parse(R"({"schema":"vyr.signed-envelope.v1","algorithm":"Ed25519","keyId":"k1",
    "payload":"e30","signature":"c2ln"})");
}

Json presence() {
  return Json::parse(R"({"deviceId":"dev_a","capabilities":["agent"],"endpoints":[],
    "updatedAt":"2026-01-01T00:00:00Z","expiresAt":"2026-01-01T00:05:00Z"})");
}

Json event() {
  Json e = Json::object();
  e["id"] = "evt_1";
  e["fromDeviceId"] = "dev_a";
  e["toDeviceId"] = "dev_t";
  e["createdAt"] = "2026-01-01T00:00:00.5+02:00";
  e["expiresAt"] = "not a time";  // held as text, never parsed here
  e["ciphertext"] = ciphertext();
  e["senderCredential"] = envelope();
  e["senderPresence"] = presence();
  return e;
}

TEST(RendezvousEvent, ReadsEveryMember) {
  auto read = parse_rendezvous_event(json::to_compact(event()));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->id, "evt_1");
  EXPECT_EQ(read->from_device_id, "dev_a");
  EXPECT_EQ(read->to_device_id, "dev_t");
  EXPECT_EQ(read->created_at, "2026-01-01T00:00:00.5+02:00");
  EXPECT_EQ(read->expires_at, "not a time");
  EXPECT_EQ(read->ciphertext.nonce, "CCCC");
  EXPECT_EQ(read->sender_credential.key_id, "k1");
  ASSERT_TRUE(read->sender_presence.has_value());
  EXPECT_EQ(read->sender_presence->capabilities, std::vector<std::string>{"agent"});
}

TEST(RendezvousEvent, PresenceMayBeAbsentOrNull) {
  Json without = event();
  without.erase("senderPresence");
  Json null_presence = event();
  null_presence["senderPresence"] = nullptr;
  for (const Json& e : {without, null_presence}) {
    auto read = read_rendezvous_event(e);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_FALSE(read->sender_presence.has_value());
  }
}

TEST(RendezvousEvent, RefusesAnyOtherShape) {
  std::vector<Json> bad;
  for (const char* key : {"id", "fromDeviceId", "toDeviceId", "createdAt", "expiresAt", "ciphertext",
                          "senderCredential"}) {
    Json e = event();
    e.erase(key);
    bad.push_back(e);
  }
  Json extra = event();
  extra["receivedAt"] = "2026-01-01T00:00:00Z";
  bad.push_back(extra);
  Json number_id = event();
  number_id["id"] = 7;
  bad.push_back(number_id);
  Json null_credential = event();
  null_credential["senderCredential"] = nullptr;
  bad.push_back(null_credential);
  Json ciphertext_extra = event();
  ciphertext_extra["ciphertext"]["tag"] = "x";
  bad.push_back(ciphertext_extra);
  Json envelope_short = event();
  envelope_short["senderCredential"].erase("keyId");
  bad.push_back(envelope_short);
  Json empty_presence = event();
  empty_presence["senderPresence"] = Json::object();
  bad.push_back(empty_presence);
  Json presence_string = event();
  presence_string["senderPresence"] = "online";
  bad.push_back(presence_string);
  for (const Json& e : bad) EXPECT_FALSE(read_rendezvous_event(e).ok()) << e.dump();

  // A key given twice in the text.
  std::string text = json::to_compact(event());
  text.insert(1, R"("id":"evt_0",)");
  EXPECT_FALSE(parse_rendezvous_event(text).ok());
}

TEST(RendezvousPollResponse, EventsAreRequiredAndMayBeEmpty) {
  auto empty = parse_rendezvous_poll_response(R"({"events":[]})");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->events.empty());

  Json two = Json::object();
  two["events"] = Json::array({event(), event()});
  two["events"][1]["id"] = "evt_2";
  auto read = parse_rendezvous_poll_response(json::to_compact(two) + "\n ");
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->events.size(), 2u);
  EXPECT_EQ(read->events[1].id, "evt_2");

  Json one_bad = two;
  one_bad["events"][1].erase("toDeviceId");
  EXPECT_FALSE(read_rendezvous_poll_response(one_bad).ok());

  for (const char* bad : {"{}", R"({"events":null})", R"({"events":{}})", R"({"events":[],"more":false})",
                          R"({"events":[],"events":[]})", R"({"events":[]}x)", "[]"}) {
    EXPECT_FALSE(parse_rendezvous_poll_response(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vyr::relay
