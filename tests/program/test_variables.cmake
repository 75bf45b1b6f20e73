cmake_minimum_required(VERSION 3.25)

# The variables that steer the end-to-end tests' program (a dialog answered without a click, the frontend's
# address, a test's update key and timing) are read only by that program: the production program holds
# none of their names, while the end-to-end program holds each name it reads, which shows that the reading
# of the programs' strings finds such a name where there is one.
set(test_prefix "MURMURLY_(TEST|E2E)_[A-Z0-9_]+")
set(read_by_e2e_program
    MURMURLY_TEST_CONSENT_ANSWER
    MURMURLY_E2E_ANSWERS
    MURMURLY_E2E_CONSENT
    MURMURLY_E2E_FRONTEND
    MURMURLY_E2E_UPDATER_PUBKEY
    MURMURLY_E2E_UPDATE_DELAY_S)

file(STRINGS "${PROGRAM}" found REGEX "${test_prefix}")
if(found)
  string(REGEX MATCHALL "${test_prefix}" names "${found}")
  list(REMOVE_DUPLICATES names)
  list(JOIN names ", " names)
  message(FATAL_ERROR "${PROGRAM} holds the names of test-only variables: ${names}")
endif()

file(STRINGS "${E2E_PROGRAM}" found REGEX "${test_prefix}")
string(REGEX MATCHALL "${test_prefix}" names "${found}")
foreach(name IN LISTS read_by_e2e_program)
  if(NOT name IN_LIST names)
    message(FATAL_ERROR "${E2E_PROGRAM} does not hold ${name}")
  endif()
endforeach()
