# Applied to the whole tree (GoogleTest included), so that every frame a sanitizer
# sees is instrumented. A report aborts the process: see scripts/test.sh for options.
if(VELMARO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VELMARO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELMARO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMARO_SANITIZE must be empty, address or thread")
endif()
# A sanitizer's report needs file and line, not variables: line tables only
# (-g1, after the build type's -g) make these two builds a good part faster.
if(NOT VELMARO_SANITIZE STREQUAL "")
  add_compile_options(-g1)
endif()
# The sanitizer builds check the lock order too (support/LockRank.h), though
# they keep NDEBUG; for the whole tree, so that every file sees one layout.
if(NOT VELMARO_SANITIZE STREQUAL "")
  add_compile_definitions(VELMARO_LOCK_RANKS=1)
endif()
