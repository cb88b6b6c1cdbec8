# Included by CMakeLists.txt when QUENLOR_RELEASE is on (tools/release configures that way).
# A release build refuses to configure rather than ship an executable that would refuse every
# archive, send every player's client to his own machine, or accept only the tests' archive.

# The reason may come in several quoted pieces, which are joined.
function(qn_release_refuse)
  string(JOIN "" text ${ARGV})
  message(FATAL_ERROR "Refusing a release build: ${text}")
endfunction()

if(NOT WIN32)
  qn_release_refuse("only the windows preset builds the release product.")
endif()
if(QUENLOR_TESTS OR QUENLOR_FAULT_INJECTION OR QUENLOR_SANITIZE OR QUENLOR_FUZZ)
  qn_release_refuse("tests, fault injection, sanitizers and fuzzing stay out of a release build "
                    "(configure with -DQUENLOR_TESTS=OFF).")
endif()

# The manifest must carry the release data: the archive's size and digest and, for every path of
# the committed list in its order, a digest.
set(qn_hex64 "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
string(REPEAT "[0-9a-f]" 56 qn_rest)
set(qn_hex64 "${qn_hex64}${qn_rest}$")
file(READ "${QUENLOR_MANIFEST}" qn_release_text)
string(JSON qn_size ERROR_VARIABLE qn_error GET "${qn_release_text}" size)
string(JSON qn_sha ERROR_VARIABLE qn_error GET "${qn_release_text}" sha256)
if(qn_error OR NOT qn_size MATCHES "^[1-9][0-9]*$" OR NOT qn_sha MATCHES "${qn_hex64}")
  qn_release_refuse("the package manifest ${QUENLOR_MANIFEST} still holds placeholders instead of the "
                    "archive's size and SHA-256. Write it from the real archive (tools/release does).")
endif()
file(READ "${CMAKE_SOURCE_DIR}/manifest/witcher-online.json" qn_template_text)
string(JSON qn_count ERROR_VARIABLE qn_error LENGTH "${qn_release_text}" files)
string(JSON qn_template_count LENGTH "${qn_template_text}" files)
if(qn_error OR NOT qn_count EQUAL qn_template_count)
  qn_release_refuse("the package manifest ${QUENLOR_MANIFEST} does not list the ${qn_template_count} files "
                    "of manifest/witcher-online.json.")
endif()
math(EXPR qn_last "${qn_count} - 1")
foreach(i RANGE ${qn_last})
  string(JSON qn_path GET "${qn_release_text}" files ${i} path)
  string(JSON qn_want GET "${qn_template_text}" files ${i} path)
  string(JSON qn_file_sha ERROR_VARIABLE qn_error GET "${qn_release_text}" files ${i} sha256)
  if(NOT qn_path STREQUAL qn_want)
    qn_release_refuse("file ${i} of the package manifest is ${qn_path}, where manifest/witcher-online.json "
                      "lists ${qn_want}.")
  endif()
  if(qn_error OR NOT qn_file_sha MATCHES "${qn_hex64}")
    qn_release_refuse("the package manifest ${QUENLOR_MANIFEST} still holds a placeholder digest for ${qn_path}.")
  endif()
endforeach()

# The tests' tiny archive is made here the same way the test builds make it; a manifest written
# from it would ship an executable that accepts only that archive.
set(qn_probe "${CMAKE_BINARY_DIR}/release-probe")
file(MAKE_DIRECTORY "${qn_probe}")
foreach(extra "" "--extra")
  execute_process(
    COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/make_test_archive.py" --size tiny ${extra}
            --out "${qn_probe}/tiny.zip"
    RESULT_VARIABLE qn_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT qn_result EQUAL 0)
    qn_release_refuse("tools/make_test_archive.py failed (${qn_result}) while checking for test data.")
  endif()
  file(SHA256 "${qn_probe}/tiny.zip" qn_tiny_sha)
  if(qn_sha STREQUAL qn_tiny_sha)
    qn_release_refuse("the package manifest ${QUENLOR_MANIFEST} is the tests' (written from the tiny test "
                      "archive of tools/make_test_archive.py).")
  endif()
endforeach()
file(REMOVE_RECURSE "${qn_probe}")

# Loopback and the unspecified address can never be the test server players reach.
if(QUENLOR_SERVER_IP MATCHES "^127\\." OR QUENLOR_SERVER_IP STREQUAL "0.0.0.0")
  qn_release_refuse("QUENLOR_SERVER_IP is ${QUENLOR_SERVER_IP}, which would point every installed client at "
                    "the player's own machine. Give the test server's address.")
endif()

# Reproducible output: CMakeLists.txt adds the flags for every release build.
