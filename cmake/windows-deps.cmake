# Dependencies of the Windows cross-build, under the same target names as on Linux.
# Header-only libraries come from Debian's host packages (plain C++ headers, no OS code of
# theirs is compiled differently), copied into the build tree so the host's /usr/include never
# reaches the target compiler. GoogleTest is built
# from Debian's source in /usr/src/googletest.
set(VELTRA_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(item nlohmann rapidjson xxhash.h)
  if(EXISTS /usr/include/${item} AND NOT EXISTS ${VELTRA_HOST_HEADERS}/${item})
    file(COPY /usr/include/${item} DESTINATION ${VELTRA_HOST_HEADERS})
  endif()
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${VELTRA_HOST_HEADERS})
add_library(veltra_rapidjson INTERFACE IMPORTED)
target_include_directories(veltra_rapidjson INTERFACE ${VELTRA_HOST_HEADERS})

# xxHash compiled into each user (no library to link).
add_library(PkgConfig::XXHASH INTERFACE IMPORTED)
target_include_directories(PkgConfig::XXHASH INTERFACE ${VELTRA_HOST_HEADERS})
target_compile_definitions(PkgConfig::XXHASH INTERFACE XXH_INLINE_ALL)

# GoogleTest from source, with the same names find_package(GTest) gives on Linux.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()


# Tests are listed when ctest runs (under Wine), not while building: the build needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
