// Restart after an update: the version checks against Info.plist files that
// Python's plistlib wrote (XML and binary), and the receiver hand-over
// through a fake TargetHandoff; the product's hand-over on a package folder.
#include "shell_support.hpp"
#include "vyr/shell/command_table.hpp"
#include "vyr/remote/handoff_warning.hpp"
#include "vyr/remote/launch_agent.hpp"
#include "vyr/shell/remote_host.hpp"
#include "vyr/platform/keyring.hpp"
#include "vyr/shell/restart.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace shell_test {
namespace {

// Writes Info.plist from a Python expression for its root.
void write_plist(const fs::path& path, const std::string& root, bool binary) {
  // Python's open creates a file but not the folders above it, so they are made first.
  fs::create_directories(path.parent_path());
  // The root travels as a Python literal and is evaluated there, so a case can ask for a number,
  // an array root or '1'*65 without a plist writer in C++. The last argument picks the format: "1"
  // gives binary, anything else XML.
  run_tool("/usr/bin/python3", {"-c",
                                "import plistlib,sys\n"
                                "root=eval(sys.argv[2])\n"
                                "fmt=plistlib.FMT_BINARY if sys.argv[3]=='1' else plistlib.FMT_XML\n"
                                "open(sys.argv[1],'wb').write(plistlib.dumps(root,fmt=fmt))",
                                path.string(), root, binary ? "1" : "0"});
}

// Each recorded call adds its event before it looks at its error text, so a failing call still
// leaves a trace in the order it was made. An empty error text means success.
class FakeHandoff final : public shell::TargetHandoff {
 public:
  explicit FakeHandoff(Recorded& r) : r_(r) {}
  // The question leaves no event, so the expected lists show just the calls that do something.
  bool available() const override { return is_available; }
  Result<shell::ReceiverPaths, std::string> remote_target_paths() override {
    r_.add("paths");
    if (!paths_error.empty()) return err(paths_error);
    // The trust file is only named here, beside config.json; no test in the fixture writes it.
    return shell::ReceiverPaths{config_json, config_json.parent_path() / "trust-v1.json"};
  }
  Result<std::string, std::string> installed_target_version() override {
    r_.add("version");
    if (!version_error.empty()) return err(version_error);
    // Differs from the versions the tests write to Info.plist, so an activate event shows that the
    // receiver's own version was handed on and not the application's.
    return std::string("0.4.12-beta.1");
  }
  Status activate_remote_target_launch_agent(const std::string& version, const fs::path& readiness) override {
    // Only the file name of the readiness path is recorded, which keeps the random temporary
    // folder out of the expected lists.
    r_.add("activate:" + version + ":" + readiness.filename().string());
    if (!activate_error.empty()) return err(activate_error);
    return ok_status();
  }
  Status save_target_handoff_warning(const fs::path& warning, const std::string& version,
                                     const std::string& message) override {
    // The message is recorded word for word, so a test can tell which earlier failure the restart
    // passed on.
    r_.add("warn:" + warning.filename().string() + ":" + version + ":" + message);
    return err("VYR could not save target handoff status.");  // ignored by the restart
  }

  bool is_available = true;
  fs::path config_json;
  std::string paths_error;
  std::string version_error;
  std::string activate_error;

 private:
  Recorded& r_;
};

// Members are built in the order they are declared: exe and plist need dir, and the fake needs
// host.recorded, so dir and host have to stay above them.
struct Restart : ::testing::Test {
  TempDir dir;
  TestApp host;
  std::shared_ptr<FakeHandoff> handoff = std::make_shared<FakeHandoff>(host.recorded);
  fs::path exe = dir / "Vyr" / "Contents" / "MacOS" / "vyr-desktop";
  fs::path plist = dir / "Vyr" / "Contents" / "Info.plist";

  // Puts a startable script where the installed program lies, so a test that changes nothing else
  // gets past the check on the new program. Info.plist is left to each test, since its content is
  // usually what is being tried.
  void SetUp() override {
    handoff->config_json = dir / "receiver" / "config.json";
    host.adapters.handoff = handoff;
    host.exe->path = exe;
    write_file(exe, "#!/bin/sh\n", 0700);
  }
  Status restart(const std::string& version) { return shell::restart_after_update(host.app(), version); }
  // Folds success and failure into one string, so a case table can compare either with a single
  // EXPECT_EQ. The angle brackets keep success apart from the error sentences.
  std::string sentence(const std::string& version) {
    auto s = restart(version);
    return s ? std::string("<restarted>") : s.error();
  }
};

TEST_F(Restart, RefusesInvalidExpectedVersions) {
  // The installed version is a valid one, so the refusals below can come only from the argument.
  write_plist(plist, "{'CFBundleShortVersionString': '0.4.12'}", false);
  const std::string refused = "VYR refused an invalid expected update version.";
  // One case for each way to be wrong: empty, a blank after, a blank before, a line end, one byte
  // too long, a character outside the set, and a letter that is not ASCII.
  for (const std::string& v : std::vector<std::string>{"", "0.4.12 ", " 0.4.12", "0.4.12\n", std::string(65, '1'), "0.4.12_1", "0.4.é"}) {
    EXPECT_EQ(sentence(v), refused) << v;
  }
  // The limit lies between this and the list above: 64 characters pass, 65 are refused.
  EXPECT_TRUE(shell::valid_expected_version(std::string(64, '1')));
  EXPECT_TRUE(shell::valid_expected_version("0.4.13-beta.1+build.7"));
  // Not even "paths" was recorded, so the version text is judged before the hand-over is asked for
  // anything.
  EXPECT_TRUE(host.recorded.all().empty());
}

TEST_F(Restart, ChecksTheInstalledPackageBeforeAnything) {
  struct Case {
    const char* name;
    std::optional<std::string> plist_root;  // nullopt: no file
    bool binary;
    std::string answer;
  };
  // Two different failures: "invalid" answers a plist that parses but holds no usable version
  // text, "unverified" a file that is missing or cannot be parsed.
  const std::string invalid = "VYR installed application version metadata is invalid.";
  const std::string unverified = "VYR could not verify the installed application version.";
  const Case cases[] = {
      {"missing", std::nullopt, false, unverified},
      {"number (xml)", "{'CFBundleShortVersionString': 412}", false, invalid},
      {"number (binary)", "{'CFBundleShortVersionString': 412}", true, invalid},
      {"empty text", "{'CFBundleShortVersionString': ''}", true, invalid},
      {"65 bytes", "{'CFBundleShortVersionString': '1'*65}", false, invalid},
      {"key missing", "{'CFBundleVersion': '0.4.12'}", false, invalid},
      {"array root", "['0.4.12']", true, invalid},
      {"older", "{'CFBundleShortVersionString': '0.4.11'}", true,
       "VYR downloaded version 0.4.12, but the installed application still reports 0.4.11. The old process was "
       "kept running safely."},
      {"more components", "{'CFBundleShortVersionString': '0.4.12.1'}", false,
       "VYR downloaded version 0.4.12, but the installed application still reports 0.4.12.1. The old process was "
       "kept running safely."},
  };
  for (const Case& c : cases) {
    // The plist of the case before is removed so that a case without a root really meets no file.
    // The error code is ignored because there may be nothing to remove.
    std::error_code ec;
    fs::remove(plist, ec);
    if (c.plist_root) write_plist(plist, *c.plist_root, c.binary);
    EXPECT_EQ(sentence("0.4.12"), c.answer) << c.name;
  }
  // XML cut off after the key, so there is no value and no closing tag.
  write_file(plist, "<?xml version=\"1.0\"?><plist><dict><key>CFBundleShortVersionString</key>");
  EXPECT_EQ(sentence("0.4.12"), unverified);
  // The length is given because the text holds NUL bytes: 8 characters of "bplist00" and 3 NULs
  // make 11. Without it the string would end at the first NUL.
  write_file(plist, std::string("bplist00\0\0\0", 11));
  EXPECT_EQ(sentence("0.4.12"), unverified);
  // Nothing was handed over or restarted.
  EXPECT_TRUE(host.recorded.all().empty());

  // From here the path of the executable fails, not the plist: first there is no path at all, then
  // one directly under the root with no package folder above it. Each has its own sentence.
  host.exe->path.reset();
  EXPECT_EQ(sentence("0.4.12"), "VYR could not locate the installed application.");
  host.exe->path = "/vyr-desktop";
  EXPECT_EQ(sentence("0.4.12"), "VYR could not locate installed version metadata.");
}

TEST_F(Restart, WithoutAnEnrolledReceiverRestartsAtOnce) {
  // Both plist formats have to lead to the same restart.
  for (bool binary : {false, true}) {
    // Events pile up over the passes, so the list is emptied before each comparison.
    host.recorded.events.clear();
    write_plist(plist, "{'CFBundleShortVersionString': '0.4.12', 'CFBundleName': 'Vyr'}", binary);
    // A warning left from earlier. With no config.json beside it there is no receiver to hand
    // over, and the file has to stay as it was.
    write_file(dir / "receiver" / "handoff-warning.json", "{}");
    EXPECT_EQ(sentence("0.4.12"), "<restarted>");
    // No "version" and no "activate" between the two: the hand-over stops after the paths have
    // been looked up.
    const std::vector<std::string> want = {"paths", "restart:" + exe.string()};
    EXPECT_EQ(host.recorded.all(), want);
    EXPECT_TRUE(fs::exists(dir / "receiver" / "handoff-warning.json"));
  }
}

TEST_F(Restart, HandsAnEnrolledReceiverOverAndRestartsWhateverHappens) {
  // The application is at 0.4.13-beta.2 while the fake receiver reports 0.4.12-beta.1, so the two
  // cannot be mixed up in the events below.
  write_plist(plist, "{'CFBundleShortVersionString': '0.4.13-beta.2'}", true);
  fs::create_directories(dir / "real-receiver");
  write_file(dir / "real-receiver" / "config.json", "{}");
  fs::create_directories(dir / "receiver");
  fs::create_symlink(dir / "real-receiver" / "config.json", handoff->config_json);  // followed
  // The warning belongs beside the link in "receiver", not beside the real file the link points
  // to.
  const fs::path warning = dir / "receiver" / "handoff-warning.json";
  const std::string restarted = "restart:" + exe.string();

  // An old warning must be gone after a hand-over that worked, or it would go on reporting a
  // failure that is over.
  write_file(warning, "{\"old\":true}");
  EXPECT_EQ(sentence("0.4.13-beta.2"), "<restarted>");
  EXPECT_EQ(host.recorded.all(),
            (std::vector<std::string>{"paths", "version", "activate:0.4.12-beta.1:readiness.json", restarted}));
  EXPECT_FALSE(fs::exists(warning));

  host.recorded.events.clear();
  // A failed activation does not stop the restart: its sentence is saved as a warning with the
  // receiver's version, and the program restarts all the same. The fake's failure to save that
  // warning changes nothing either.
  handoff->activate_error = "VYR could not restart its target receiver.";
  EXPECT_EQ(sentence("0.4.13-beta.2"), "<restarted>");
  EXPECT_EQ(host.recorded.all(),
            (std::vector<std::string>{"paths", "version", "activate:0.4.12-beta.1:readiness.json",
                                      "warn:handoff-warning.json:0.4.12-beta.1:VYR could not restart its target receiver.",
                                      restarted}));

  host.recorded.events.clear();
  // The activation error is still set, but no "activate" appears: without a version there is
  // nothing to activate, and the warning carries "unknown" in its place.
  handoff->version_error = "VYR could not inspect the installed target receiver version.";
  EXPECT_EQ(sentence("0.4.13-beta.2"), "<restarted>");
  EXPECT_EQ(host.recorded.all(),
            (std::vector<std::string>{
                "paths", "version",
                "warn:handoff-warning.json:unknown:VYR could not inspect the installed target receiver version.",
                restarted}));

  // Until the hand-over calls exist, an enrolled receiver keeps the old
  // process rather than being left on the old package.
  host.recorded.events.clear();
  // Both errors from above are still set and play no part: the restart stops right after the
  // paths, with no warning and no "restart" event.
  handoff->is_available = false;
  EXPECT_EQ(sentence("0.4.13-beta.2"), shell::kRemoteNotAvailable);
  EXPECT_EQ(host.recorded.all(), (std::vector<std::string>{"paths"}));

  host.recorded.events.clear();
  // The hand-over is still unavailable, yet the answer is the path error, because the paths are
  // looked up first. Unlike the later hand-over errors, this one does prevent the restart.
  handoff->paths_error = "VYR could not locate the user profile";
  EXPECT_EQ(sentence("0.4.13-beta.2"), "VYR could not locate the user profile");
  EXPECT_EQ(host.recorded.all(), (std::vector<std::string>{"paths"}));
}

// A folder named config.json is not an enrolment.
TEST_F(Restart, AFolderIsNotAnEnrolledReceiver) {
  write_plist(plist, "{'CFBundleShortVersionString': '0.4.12'}", false);
  // Makes config.json itself a folder, so a test for mere existence would wrongly take it for a
  // receiver and ask for its version.
  fs::create_directories(handoff->config_json);
  EXPECT_EQ(sentence("0.4.12"), "<restarted>");
  EXPECT_EQ(host.recorded.all(), (std::vector<std::string>{"paths", "restart:" + exe.string()}));
}

// A new program the system cannot start: the old process keeps everything,
// and the cancel flag is not left set for later work.
TEST_F(Restart, ANewProgramThatCannotStartKeepsTheOldProcessRunning) {
  const platform::FixedKeyringProbe keyring{true};
  write_plist(plist, "{'CFBundleShortVersionString': '0.4.12'}", false);
  // A state is registered here, and the test keeps its own pointer to it, so that the cancel flag
  // can be read after each failed restart.
  auto state = std::make_shared<core::AppState>(core::AppPaths::under(dir / "data", dir / "cache"), core::AppConfig{},
                                                exe, time::system_clock(), keyring,
                                                core::DesktopServices{});
  host.app().register_state(state);
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    std::string exec_failure;  // the restarter's own failure, past the check
    std::vector<std::string> events;
  };
  const std::string restarted = "restart:" + exe.string();
  // The first three are stopped by the check on the file, so no "restart" is recorded. The last
  // begins with the ELF mark, passes that check and fails in the restarter. Its literal is split
  // because E is a hex digit and would otherwise be read as part of \x7f.
  const Case cases[] = {
      {"not executable", "#!/bin/sh\n", 0600, "", {"paths"}},
      {"not a program", "version 0.4.12\n", 0700, "", {"paths"}},
      {"empty", "", 0700, "", {"paths"}},
      {"exec refused", "\x7f" "ELF", 0700, "Exec format error", {"paths", restarted}},
  };
  for (const Case& c : cases) {
    host.recorded.events.clear();
    // The old file goes first, so each case starts with a new one that has its own mode.
    fs::remove(exe);
    write_file(exe, c.bytes, c.mode);
    host.display->restart_failure = c.exec_failure;
    // The caller sees the same sentence whether the check or the restarter refused; only the
    // events tell the two apart.
    EXPECT_EQ(sentence("0.4.12"), shell::kRestartFailed) << c.name;
    EXPECT_EQ(host.recorded.all(), c.events) << c.name;
    EXPECT_FALSE(state->cancel_requested.load()) << c.name;
  }
  // The file goes before its folder because fs::remove deletes a folder only when it is empty.
  // Info.plist stays, so the version check still passes and the missing program is what remains.
  fs::remove(exe);
  fs::remove(dir / "Vyr" / "Contents" / "MacOS");
  EXPECT_EQ(sentence("0.4.12"), shell::kRestartFailed) << "gone";
}

// The build's own package reports the program's version.
TEST(Package, InfoPlistBesideTheBuiltProgramsReportsTheVersion) {
  // The package folder is a sibling of the folder the programs are built into.
  const fs::path contents = bin_dir().parent_path() / "Vyr" / "Contents";
  auto version = shell::read_bundle_version(read_file(contents / "Info.plist"));
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "0.4.12");
  EXPECT_TRUE(fs::is_regular_file(contents / "MacOS" / "vyr-desktop"));
  EXPECT_TRUE(fs::is_regular_file(contents / "MacOS" / "kopia"));
  // Python reads the same file as a second opinion on read_bundle_version. Its print adds the line
  // end that the comparison below expects.
  const std::string python = run_tool("/usr/bin/python3", {"-c",
                                                            "import plistlib,sys\n"
                                                            "print(plistlib.load(open(sys.argv[1],'rb'))"
                                                            "['CFBundleShortVersionString'])",
                                                            (contents / "Info.plist").string()});
  EXPECT_EQ(python, "0.4.12\n");
}

// Every icon the configuration names lies beside the programs, in the build's
// folder of programs and in the package, and is what its name says: read by
// Python from the files' own headers.
TEST(Package, TheNamedIconsLieBesideTheProgramsAndAreWhatTheySay) {
  auto config = shell::build_generated_config();
  ASSERT_TRUE(config);
  // The order matters as well as the names: the reader prints its results in the order of its
  // arguments, and the expected line further down relies on it.
  ASSERT_EQ(config->icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                     "icons/icon.icns", "icons/icon.ico"}));
  // A PNG gives its size as two big-endian numbers at bytes 16 to 23. ICO entries are 16 bytes
  // each after a 6-byte header, so entry 0 is bytes 6 to 21, and a stored width of 0 means 256. An
  // ICNS block's length includes its own 8-byte header, so adding it leads to the next block. A
  // failed assert ends the script before it prints, so the output cannot match.
  const std::string reader =
      "import struct,sys\n"
      "def png(b):\n"
      "    assert b[:8]==b'\\x89PNG\\r\\n\\x1a\\n' and b[12:16]==b'IHDR', 'not a PNG'\n"
      "    return struct.unpack('>II',b[16:24])\n"
      "out=[]\n"
      "for f in sys.argv[1:]:\n"
      "    b=open(f,'rb').read()\n"
      "    if f.endswith('.png'):\n"
      "        out.append('%dx%d'%png(b))\n"
      "    elif f.endswith('.ico'):\n"
      "        _,kind,n=struct.unpack('<HHH',b[:6])\n"
      "        sizes=[]\n"
      "        for i in range(n):\n"
      "            w,h,_,_,_,_,size,at=struct.unpack('<BBBBHHII',b[6+16*i:22+16*i])\n"
      "            assert png(b[at:at+size])==(w or 256,h or 256)\n"
      "            sizes.append(str(w or 256))\n"
      "        out.append('ico%d:'%kind+','.join(sizes))\n"
      "    elif f.endswith('.icns'):\n"
      "        assert b[:4]==b'icns' and struct.unpack('>I',b[4:8])[0]==len(b)\n"
      "        at,types=8,[]\n"
      "        while at<len(b):\n"
      "            t,n=b[at:at+4].decode(),struct.unpack('>I',b[at+4:at+8])[0]\n"
      "            types.append(t+'=%d'%png(b[at+8:at+n])[0]); at+=n\n"
      "        out.append('icns:'+','.join(types))\n"
      "print(' '.join(out))\n";
  const fs::path programs[] = {bin_dir(), bin_dir().parent_path() / "Vyr" / "Contents" / "MacOS"};
  for (const fs::path& folder : programs) {
    std::vector<std::string> args = {"-c", reader};
    for (const std::string& icon : config->icons) args.push_back((folder / icon).string());
    // The third size is 256x256 because "@2x" doubles the 128 in the name.
    EXPECT_EQ(run_tool("/usr/bin/python3", args),
              "32x32 128x128 256x256 icns:icp4=16,icp5=32,ic07=128,ic08=256,ic09=512 ico1:16,32,48,256\n")
        << folder;
    EXPECT_TRUE(fs::is_regular_file(folder / "icons" / "icon.svg")) << folder;
    // The name is looked up beside the executable that is passed in, whichever folder that is.
    EXPECT_EQ(shell::packaged_file(folder / "vyr-desktop", *config->default_window_icon),
              folder / "icons" / "128x128.png");
  }
  // A file that does not exist gives no path at all, not a path that fails later.
  EXPECT_EQ(shell::packaged_file(fs::path("/nowhere/vyr-desktop"), "icons/128x128.png"), std::nullopt);
}

// The product's hand-over is the remote side's own calls, on the package
// the running executable lies in.
TEST(RemoteHandoff, ThePackagesReceiverResourcesAndUnit) {
  TempDir dir;
  test_support::ScopedEnv env;
  // Points the receiver's data folder into the temporary one, so the user's real profile is
  // neither read nor changed.
  env.set("XDG_DATA_HOME", (dir / "data").string());
  const fs::path macos = dir / "Vyr" / "Contents" / "MacOS";
  auto exe = std::make_shared<FixedExePath>();
  exe->path = macos / "vyr-desktop";
  // Stands for the receiver and prints its name before its version; the version call below has to
  // return only "0.4.12". The desktop program itself is not written, since only its path is
  // needed.
  test_support::write_file(macos / "vyr-target", "#!/bin/sh\necho 'VYR Target 0.4.12'\n", 0700);
  shell::RemoteTargetHandoff handoff(shell::package_remote_host(exe, nullptr));
  EXPECT_TRUE(handoff.available());
  auto paths = handoff.remote_target_paths();
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(paths->config_json, dir / "data" / "app.vyr.target" / "config.json");
  // In the product the trust file comes from the package's resources, not from beside config.json
  // as in the fake above.
  test_support::write_file(dir / "Vyr" / "Contents" / "Resources" / "resources" / "vyr-service" / "trust-v1.json", "{}");
  EXPECT_EQ(handoff.remote_target_paths()->trust_file,
            dir / "Vyr" / "Contents" / "Resources" / "resources" / "vyr-service" / "trust-v1.json");
  EXPECT_EQ(handoff.installed_target_version().value(), "0.4.12");
  // No unit beside the receiver: its sentence, before any manager call.
  EXPECT_EQ(handoff.activate_remote_target_launch_agent("0.4.12", dir / "readiness.json").error(),
            remote::kReceiverMissing);
  // The "state" folder has not been made, so saving has to create it. Loading the file again shows
  // that the writer and the reader agree on its form.
  ASSERT_TRUE(handoff.save_target_handoff_warning(dir / "state" / "handoff-warning.json", "0.4.12", "M").ok());
  EXPECT_EQ(remote::load_target_handoff_warning(dir / "state" / "handoff-warning.json")->message, "M");
}

}  // namespace
}  // namespace shell_test
