# SPDX-License-Identifier: MIT
# Switches off the parts whose dependencies are missing, each with a one-line notice, so
# that a library-only build works on a fresh machine without extra options.
#   simulator (bno055-sim, benches, examples, tests): FUSE 3 (Debian: libfuse3-dev) and CLI11
#   tests: GoogleTest and GoogleMock (Debian: libgtest-dev libgmock-dev) and the simulator
#   bno055 tool: CLI11 and nlohmann-json (Debian: libcli11-dev nlohmann-json3-dev)
macro(tarvik_switch_off option reason)
  message(STATUS "${option} switched off: ${reason}")
  set(${option} OFF)
endmacro()

if(TARVIK_BUILD_SIM)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(TARVIK_FUSE3 QUIET fuse3)
  endif()
  find_package(CLI11 CONFIG QUIET)
  if(NOT TARVIK_FUSE3_FOUND)
    tarvik_switch_off(TARVIK_BUILD_SIM "FUSE 3 not found (Debian: libfuse3-dev fuse3)")
  elseif(NOT CLI11_FOUND)
    tarvik_switch_off(TARVIK_BUILD_SIM "CLI11 not found (Debian: libcli11-dev)")
  endif()
endif()

if(TARVIK_BUILD_TESTS)
  find_package(GTest CONFIG QUIET)
  if(NOT GTest_FOUND)
    tarvik_switch_off(TARVIK_BUILD_TESTS
      "GoogleTest not found (Debian: libgtest-dev libgmock-dev)")
  elseif(NOT TARVIK_BUILD_SIM)
    tarvik_switch_off(TARVIK_BUILD_TESTS "the tests need the simulator (TARVIK_BUILD_SIM)")
  endif()
endif()

if(TARVIK_BUILD_TOOL)
  find_package(CLI11 CONFIG QUIET)
  find_package(nlohmann_json 3 QUIET)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(TARVIK_HTTPLIB QUIET cpp-httplib)
  endif()
  if(NOT CLI11_FOUND OR NOT nlohmann_json_FOUND OR NOT TARVIK_HTTPLIB_FOUND)
    tarvik_switch_off(TARVIK_BUILD_TOOL "CLI11, nlohmann-json or cpp-httplib not found "
      "(Debian: libcli11-dev nlohmann-json3-dev libcpp-httplib-dev)")
  endif()
endif()
