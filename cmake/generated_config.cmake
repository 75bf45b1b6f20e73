# The generated app configuration is compiled in: the build settings above become constants of
# a generated header that only lib/config.cpp includes.
if(MURMURLY_DEV_BUILD)
  set(MURMURLY_PAGE_URL "${MURMURLY_DEV_URL}")
else()
  set(MURMURLY_PAGE_URL "${MURMURLY_FRONTEND_URL}")
endif()
if(MURMURLY_DEV_BUILD)
  set(MURMURLY_DEV_BUILD_BOOL true)
else()
  set(MURMURLY_DEV_BUILD_BOOL false)
endif()
set(MURMURLY_CLAUDE_INSTALLER_LOOPBACK_BOOL false)
set(MURMURLY_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/config_values.hpp.in"
               "${MURMURLY_GENERATED_DIR}/config_values.hpp" @ONLY)
