# Headers that most files include and that cost more to read than the file's own code: each target with
# enough files of its own reads them once, into a precompiled header, rather than once a file.
#
# murmurly_precompile(<target> [<header>...]) gives the target the common set and the headers named.
# A target of fewer than five files compiles faster without one (making it costs about two files' time).
set(murmurly_common_headers
  <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
# The event loop's pieces that the link, the media room client, remote control and their tests use.
set(murmurly_asio_headers
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/use_awaitable.hpp>)

# Off by default: the program's libraries at -O2 gain little from them with g++ (its precompiled header
# is over 100 MB, read by every file), and g++ warns differently with one. The tests' build, on clang, uses them.
option(MURMURLY_PCH "Read the common headers once a target (precompiled headers)" OFF)

function(murmurly_precompile target)
  if(NOT MURMURLY_PCH)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count LESS 5)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${murmurly_common_headers} ${ARGN})
endfunction()
