# The repository store (layout, commits, object files), verification,
# browsing, restore and replication, and the receiver's readiness and
# verification-evidence files. Included from CMakeLists.txt.

# The receiver's reverse-DNS identifier: names its state folder (and, on the
# desktop side, its launch agent and Keychain service).
set(VYR_RECEIVER_IDENTIFIER "app.vyr.target" CACHE STRING "Receiver identifier")

target_sources(vyr_repository PRIVATE
  src/repository_error.cpp
  src/target_error.cpp
  src/target_commit.cpp
  src/store_io.cpp
  src/file_lock.cpp
  src/target_repository.cpp
  src/object_store.cpp
  src/commit_snapshot.cpp
  src/manifest_set_repository.cpp
  src/verify.cpp
  src/browse.cpp
  src/restore.cpp
  src/replicate.cpp
  src/state_directory.cpp
  src/readiness.cpp
  src/evidence.cpp
)
set_source_files_properties(src/state_directory.cpp PROPERTIES
  COMPILE_DEFINITIONS "VYR_RECEIVER_IDENTIFIER=\"${VYR_RECEIVER_IDENTIFIER}\"")

vyr_test(repository_store_tests
  SOURCES
    tests/store_layout_test.cpp
    tests/object_store_test.cpp
    tests/roundtrip_test.cpp
    tests/damage_test.cpp
    tests/restore_rules_test.cpp
    tests/replication_test.cpp
    tests/crash_test.cpp
    tests/readiness_test.cpp
    tests/evidence_test.cpp
  LIBS vyr_repository vyr_agent_writer)
