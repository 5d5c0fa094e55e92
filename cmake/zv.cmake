# Shared helpers: one library per folder, tests beside it.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)

# Sanitizer and fuzzing builds, each in a build folder of its own (scripts/test
# --sanitize, scripts/fuzz):
#   ZV_SANITIZE=address  GCC with AddressSanitizer and UndefinedBehaviorSanitizer
#   ZV_SANITIZE=thread   GCC with ThreadSanitizer; `zv_tsan_tests` builds the
#                        tests labelled tsan and what they link, nothing else
#   ZV_FUZZ=ON           clang 16, libFuzzer, ASan and UBSan; `zv_fuzz_all`
#                        builds the fuzz targets and the libraries they link
set(ZV_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE ZV_SANITIZE PROPERTY STRINGS "" address thread)
option(ZV_FUZZ "Build the fuzz targets with clang and libFuzzer" OFF)

if(ZV_SANITIZE AND ZV_FUZZ)
  message(FATAL_ERROR "ZV_SANITIZE and ZV_FUZZ need build folders of their own")
endif()
# Line tables only (-g1): enough for every stack a crash or a sanitizer
# prints, at a fraction of the disk of full debug information (the whole
# tree's tests take 15 GB with -g). ZV_FULL_DEBUG_INFO=ON, or a Debug build,
# keeps -g for a debugger.
option(ZV_FULL_DEBUG_INFO "Full debug information (-g) in RelWithDebInfo builds" OFF)
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT ZV_FULL_DEBUG_INFO)
  add_compile_options(-g1)
  # Programs keep their debug sections compressed (symbolizers and gdb read them).
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
if(ZV_SANITIZE STREQUAL "address")
  # Every finding ends the test: a report that only prints is easily missed.
  # No vptr check: it reads the object through a pipe, so with descriptors
  # exhausted (as the exhaustion tests make them) it reports every virtual
  # call; AddressSanitizer still catches a call on a freed object.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # Not position-independent: the sanitizers' per-check records would
  # otherwise each need a load-time relocation (a quarter of every test).
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr -no-pie)
elseif(ZV_SANITIZE STREQUAL "thread")
  # -Wno-tsan: GCC warns in every file that includes the standard library's
  # atomic_thread_fence, which ThreadSanitizer does not model.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  add_custom_target(zv_tsan_tests)
elseif(ZV_SANITIZE)
  message(FATAL_ERROR "ZV_SANITIZE must be empty, address or thread, not ${ZV_SANITIZE}")
endif()

if(ZV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "ZV_FUZZ needs clang 16 or later (CXX=clang++-16)")
  endif()
  # GCC 12's <expected> hides std::expected from a compiler whose concepts
  # macro is older than C++20's final value; clang 16 implements what it uses.
  add_compile_options(
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
    $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
    -Wno-builtin-macro-redefined -Wno-macro-redefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(zv_fuzz_all)
  # One line per target: name, program, seed corpus. scripts/fuzz reads it.
  function(zv_write_fuzz_list)
    get_property(lines GLOBAL PROPERTY ZV_FUZZ_LINES)
    list(JOIN lines "\n" text)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${text}\n")
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zv_write_fuzz_list)
endif()

# zv_folder_built(<folder> <var>): sets <var> ON when the build includes
# <folder>, that is when ZV_DIRS is empty or one of its prefixes starts it.
function(zv_folder_built folder var)
  set(built ON)
  if(ZV_DIRS)
    set(built OFF)
    foreach(prefix ${ZV_DIRS})
      string(FIND "${folder}" "${prefix}" pos)
      if(pos EQUAL 0)
        set(built ON)
      endif()
    endforeach()
  endif()
  set(${var} ${built} PARENT_SCOPE)
endfunction()

# zv_fuzz_target(<name> SOURCES ... [DEPS ...])
# A libFuzzer target: SOURCES define LLVMFuzzerTestOneInput, seeds live in
# fuzz/corpus/<name>/ beside them. Does nothing unless ZV_FUZZ is on.
function(zv_fuzz_target name)
  if(NOT ZV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target zv_fuzz_${name})
  add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(zv_fuzz_all ${target})
  set_property(GLOBAL APPEND PROPERTY ZV_FUZZ_LINES
    "${name}\t$<TARGET_FILE:${target}>\t${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}")
endfunction()

# zv_library(<name> [SOURCES ...] [DEPS ...])
# A library without sources becomes an INTERFACE (header-only) target.
function(zv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# zv_test(<name> SOURCES ... [DEPS ...] [LABELS unit|integration|e2e|cluster|postgres|mariadb|tsan])
# In a ThreadSanitizer build only the tests labelled tsan are registered with
# CTest and built by the target zv_tsan_tests; the others stay defined (their
# folders may still name them) but are left out of every build.
function(zv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(skip OFF)
  if(ZV_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST ARG_LABELS)
    set(skip ON)
  endif()
  if(skip)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  if(skip)
    return()
  endif()
  if(ZV_SANITIZE STREQUAL "thread")
    add_dependencies(zv_tsan_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Labels are set after discovery, from the list it leaves: passed through
  # gtest_discover_tests, a list of labels arrives as its first label alone.
  # Under a sanitizer a report fails the test even when the process still
  # ends well: one printed by a thread while the process exits does.
  set(properties "LABELS \"${ARG_LABELS}\"")
  if(ZV_SANITIZE)
    string(APPEND properties
      " FAIL_REGULAR_EXPRESSION \"==ERROR: AddressSanitizer|==ERROR: LeakSanitizer|: runtime error: |WARNING: ThreadSanitizer:\"")
  endif()
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ${properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# Protobuf / gRPC code generation helpers, when present.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/proto.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/proto.cmake)
endif()
