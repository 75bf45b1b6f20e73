# The update probe: with MURMURLY_UPDATE_PROBE present, even empty, the program exits 0 at once, prints
# nothing and creates nothing under a fresh HOME.
include(${CMAKE_CURRENT_LIST_DIR}/temp_folder.cmake)
make_temp_folder(home murmurly-probe)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${home} XDG_DATA_HOME= XDG_CACHE_HOME= XDG_STATE_HOME= XDG_CONFIG_HOME=
          MURMURLY_UPDATE_PROBE= ${PROGRAM}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 10)
file(GLOB_RECURSE created LIST_DIRECTORIES true "${home}/*")
file(REMOVE_RECURSE "${home}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}")
endif()
if(NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "printed: ${out}${err}")
endif()
if(created)
  message(FATAL_ERROR "created: ${created}")
endif()
