# Child programs for the unit tests of processes. The Windows build gets qn-echo.exe, written
# beside unit_tests.exe where the tests look for it; natively the tests use /bin/sh and coreutils.
# The stand-in for console tools is qn-tool on both (tests/CMakeLists.txt).
if(WIN32)
  add_executable(qn-echo "${CMAKE_CURRENT_LIST_DIR}/win32/qn_echo.cpp")
  target_link_options(qn-echo PRIVATE ${QN_UNICODE_ENTRY})
  set_target_properties(qn-echo PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}" SUFFIX ".exe")
  add_dependencies(unit_tests qn-echo)
endif()
