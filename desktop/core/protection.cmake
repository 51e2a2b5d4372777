# Repository creation, protected folders and policy, backup, recovery points
# and verification (included from CMakeLists.txt).
target_sources(vyr_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/repository_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/snapshots.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/copies_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/backup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/verification.cpp
)

vyr_test(protection_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/paths_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sources_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/policy_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/repository_setup_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/snapshots_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/backup_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/verification_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/protection_e2e_test.cpp
  LIBS vyr_core)
# The engine stand-in is defined later in the tree (testing/ comes last).
if(TARGET protection_tests AND EXISTS ${PROJECT_SOURCE_DIR}/testing/kopia/CMakeLists.txt)
  add_dependencies(protection_tests kopia)
endif()
