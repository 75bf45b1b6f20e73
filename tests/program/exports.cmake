# What the program exports: its own symbols, so that crash backtraces name their frames, but none of the
# C++ library's. The libraries it loads (JavaScriptCore among them) bind their own weak copies of
# libstdc++'s template code, such as the shared pointers' reference counting, to the program's first when
# the program exports them; in a sanitizer build the program's copies are instrumented and WebKit aborts.
execute_process(COMMAND nm -D --defined-only ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE symbols)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed: ${status}")
endif()
# Global definitions only; a versioned name (std::cout@GLIBCXX_3.4) is the C++ library's own, copied in.
string(REGEX MATCHALL "[0-9a-f]+ [A-Z] (_ZN?K?St|_ZNK?S[abdios]|_ZNK?9__gnu_cxx|_ZZNK?St)[^@\n]*\n" library
       "${symbols}")
list(LENGTH library count)
if(count GREATER 0)
  list(SUBLIST library 0 5 some)
  list(JOIN some "\n" some)
  message(FATAL_ERROR "${count} symbols of the C++ library exported, among them:\n${some}")
endif()
# Its own stay: the panic hook and the application's configuration, for example.
foreach(own _ZN3lib10panic_hookERKNS_9PanicInfoE _ZN3lib17build_app_contextEv)
  string(FIND "${symbols}" " ${own}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not exported: ${own}")
  endif()
endforeach()
