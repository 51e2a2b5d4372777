#include "vyr/platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "vyr/test_support/files.hpp"

namespace vyr::platform {
namespace {

// Whether an open of its own (a second start's) can lock the file now.
bool another_start_could_lock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return got;
}

// What the lock's descriptor names in an image exec'd from this process
// (empty when it was closed on exec).
std::string seen_after_exec(int fd) {
  std::array<int, 2> out{};
  if (::pipe(out.data()) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    const std::string script = "readlink /proc/$$/fd/" + std::to_string(fd) + " || true";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!seen.empty() && seen.back() == '\n') seen.pop_back();
  return seen;
}

// One process holds one lock, so the whole life of it is one test.
TEST(InstanceLock, HeldUntilTheProcessEndsAndPassedOnlyToAnExecThatAsks) {
  test_support::TempDir dir;
  const auto file = dir.path() / "instance.lock";
  auto first = take_instance_lock(file);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, InstanceLock::taken);
  EXPECT_FALSE(another_start_could_lock(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto entry = pass_instance_lock_on_exec();
  ASSERT_TRUE(entry.has_value());
  const std::string prefix = "VYR_INSTANCE_LOCK_FD=";
  ASSERT_EQ(entry->rfind(prefix, 0), 0u) << *entry;
  const int fd = std::stoi(entry->substr(prefix.size()));
  EXPECT_EQ(seen_after_exec(fd), std::filesystem::canonical(file).string()) << "the next image holds the lock";
  keep_instance_lock_after_failed_exec();
  EXPECT_EQ(seen_after_exec(fd), "") << "closed on exec again after a failed restart";
  EXPECT_FALSE(another_start_could_lock(file));
}

TEST(InstanceLock, ObjectPathOfTheIdentifier) {
  EXPECT_EQ(instance_object_path("app.vyr.desktop"), "/app/vyr/desktop");
  EXPECT_EQ(instance_object_path("app.vyr-2.desktop"), "/app/vyr_2/desktop");
}

}  // namespace
}  // namespace vyr::platform
