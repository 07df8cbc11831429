# What makes a clean build cheap. Most of a file's compile time went to parsing the same library
# headers (nlohmann-json through core/json.hpp, Boost.Beast through http/message.hpp, the standard
# library) and instantiating the same JSON templates again in every file. So:
#  - each library target precompiles those headers once (DSX_PCH);
#  - each library target, and the test binary, compiles its files in unity batches
#    (DSX_UNITY_BATCH files per batch; 0 turns it off), so a batch parses and instantiates them
#    once. For the tests this took the sanitizer builds' test objects from about 15 to 6 minutes
#    of CPU; the price is that a change to one test file recompiles its batch.
# Files keep their file-local helpers in anonymous namespaces; two files of one target must not
# define the same file-local name (a unity batch would see both): helpers that several tests
# need live in tests/support and tests/e2e.
option(DSX_PCH "Precompile the widely included library headers" ON)
set(DSX_UNITY_BATCH 8 CACHE STRING "Files per unity batch of a library target (0: off)")

set(DSX_PCH_STD <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
                <string> <string_view> <utility> <vector>)
set(DSX_PCH_JSON <nlohmann/json.hpp>)
set(DSX_PCH_BEAST <boost/beast/http/message.hpp> <boost/beast/http/string_body.hpp>)

# dsx_build_speed(target HEADERS <header>... [UNITY])
function(dsx_build_speed target)
  cmake_parse_arguments(arg "UNITY" "" "HEADERS" ${ARGN})
  if(DSX_PCH)
    target_precompile_headers(${target} PRIVATE ${arg_HEADERS})
  endif()
  if(arg_UNITY AND DSX_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${DSX_UNITY_BATCH})
  endif()
endfunction()
