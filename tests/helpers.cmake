# Child programs for the unit tests of processes. The Windows build gets qn-echo.exe and
# qn-console-tool.exe (the stand-in for console tools of Windows), written beside unit_tests.exe
# where the tests look for them; natively the tests use /bin/sh and coreutils, and write their
# stand-ins as scripts.
if(WIN32)
  add_executable(qn-echo "${CMAKE_CURRENT_LIST_DIR}/win32/qn_echo.cpp")
  target_link_options(qn-echo PRIVATE ${QN_UNICODE_ENTRY})
  set_target_properties(qn-echo PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}" SUFFIX ".exe")
  add_dependencies(unit_tests qn-echo)

  add_executable(qn-console-tool "${CMAKE_CURRENT_LIST_DIR}/win32/qn_console_tool.cpp")
  target_link_options(qn-console-tool PRIVATE ${QN_UNICODE_ENTRY})
  set_target_properties(qn-console-tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}" SUFFIX ".exe")
  add_dependencies(unit_tests qn-console-tool)
endif()
