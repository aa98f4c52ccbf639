# VELMORA_SANITIZE: "address" (AddressSanitizer with UndefinedBehaviorSanitizer; ON means the same)
# or "thread" (ThreadSanitizer). `make check` builds the tests with each in a build folder of its own.
# These builds optimise less and keep only line tables: they build in half the time, and reports
# still name file and line.
if(VELMORA_SANITIZE)
  add_compile_options(-O1 -g1)
endif()
if(VELMORA_SANITIZE STREQUAL "thread")
  # Asio's handler hand-offs put fences around what its scheduler's mutex already orders; the
  # sanitizer models the mutex, and g++ warns at every fence that it does not model those. The
  # mismatched delete is g++'s misreading of Asio's coroutine frames, as in the build below.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan -Wno-mismatched-new-delete)
  add_link_options(-fsanitize=thread)
elseif(VELMORA_SANITIZE)
  # Undefined behaviour fails the test that meets it instead of only printing a line. With this
  # instrumentation g++ 12 takes library code for maybe-uninitialized (std::regex, Beast's parser)
  # and for a mismatched delete (Asio's coroutine frames, whose sized delete matches their new).
  # The program exports its copies of the standard library's inline members, and a library loaded
  # beside it that has the same member (WebKit's script engine has several) then runs ours: built
  # with the dynamic type check, and handed objects of classes that library compiled without type
  # information, so the check fails on a correct call. Hidden inline members keep each library on
  # its own copy.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                      -fvisibility-inlines-hidden -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  add_link_options(-fsanitize=address,undefined)
endif()
