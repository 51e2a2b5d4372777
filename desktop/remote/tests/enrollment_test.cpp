/*
 * Checks what enrolling and receiving refuse before any request reaches the relay. The tests
 * follow the order of the checks by making one input bad at a time: first the invitation, then the
 * destination folder, then a configuration path that is already taken. After a refused enrolment
 * they look at the relay's log, the repository folder and the secret store, which must all be as
 * empty as at the start.
 */
#include "vyr/remote/enrollment.hpp"

#include <gtest/gtest.h>

#include "target_fixture.hpp"

namespace vyr::remote {
namespace {

using namespace testing;

class Enrolment : public RemoteSuite {
 protected:
  // Nothing was asked of the relay and nothing made on disk.
  void expect_untouched(const std::string& name) {
    EXPECT_TRUE(relay_->log().empty()) << name;
    EXPECT_FALSE(fs::exists(repository())) << name;
    EXPECT_EQ(store_->size(), 0u) << name;
  }
};

TEST_F(Enrolment, TheInvitationIsCheckedBeforeAnythingElse) {
  fs::create_directories(dir_.path() / "chosen");
  const std::string chosen = (dir_.path() / "chosen").string();
  // The first two rows lie just outside the range of 40 to 80 bytes. The others are inside it, for
  // example 20 + 2 + 20 = 42 bytes with the no-break space, so only the white space can be the
  // reason for refusal.
  const struct {
    const char* name;
    std::string invitation;
  } refused[] = {
      {"39 bytes", std::string(39, 'i')},
      {"81 bytes", std::string(81, 'i')},
      {"trailing line feed", std::string(45, 'i') + "\n"},
      {"leading space", " " + std::string(45, 'i')},
      {"tab inside", std::string(20, 'i') + "\t" + std::string(20, 'i')},
      {"no-break space", std::string(20, 'i') + "\xC2\xA0" + std::string(20, 'i')},
      {"ideographic space", std::string(20, 'i') + "\xE3\x80\x80" + std::string(20, 'i')},
      {"next line", std::string(20, 'i') + "\xC2\x85" + std::string(20, 'i')},
  };
  // The destination exists here, so it cannot be what is refused.
  for (const auto& c : refused) {
    auto enrolled = enroll_remote_target(host_, std::string(c.invitation), chosen);
    ASSERT_FALSE(enrolled.ok()) << c.name;
    EXPECT_EQ(enrolled.error(), kInvalidInvitation) << c.name;
    expect_untouched(c.name);
    // Not even the folder that would hold config.json may have been made.
    EXPECT_FALSE(fs::exists(paths().config_path.parent_path())) << c.name;
  }
  // 40 and 80 bytes pass the rule: the next step refuses the destination.
  for (std::size_t bytes : {40u, 80u}) {
    // The error about the missing folder proves that the invitation got through, without a real
    // enrolment having to be run.
    auto enrolled = enroll_remote_target(host_, std::string(bytes, 'i'), (dir_.path() / "gone").string());
    EXPECT_EQ(enrolled.error(), "The selected remote target destination is no longer available.") << bytes;
  }
  test_support::write_file(dir_.path() / "plain", "x");
  EXPECT_EQ(enroll_remote_target(host_, std::string(40, 'i'), (dir_.path() / "plain").string()).error(),
            "The selected remote target destination is not a folder.");
  expect_untouched("destinations");
}

// Being there is enough: neither a file that does not parse nor a folder is treated as a missing
// enrolment, and the file keeps its content.
TEST_F(Enrolment, AnythingAtConfigJsonMeansEnrolled) {
  fs::create_directories(dir_.path() / "chosen");
  for (bool folder : {false, true}) {
    std::error_code ec;
    fs::remove_all(paths().config_path, ec);
    if (folder) {
      fs::create_directories(paths().config_path);
    } else {
      test_support::write_file(paths().config_path, "not even json");
    }
    auto enrolled = enroll_remote_target(host_, std::string(48, 'i'), (dir_.path() / "chosen").string());
    ASSERT_FALSE(enrolled.ok());
    EXPECT_EQ(enrolled.error(), kAlreadyEnrolled);
    expect_untouched(folder ? "folder" : "file");
    if (!folder) EXPECT_EQ(test_support::read_file(paths().config_path), "not even json");
  }
}

TEST_F(Enrolment, ReceiveNowNeedsAnEnrolment) {
  auto received = sync_remote_target(host_);
  // The expected text is taken from the reader itself on the same path, so this test holds when
  // the wording changes.
  ASSERT_FALSE(received.ok());
  // The configuration reader's sentence, not the not-enrolled status.
  EXPECT_EQ(received.error(), client::config::load(paths().config_path).error().message());
  EXPECT_TRUE(relay_->log().empty());
}

}  // namespace
}  // namespace vyr::remote
