# Every third-party dependency as one imported target named deps::<name>.
# All come from Debian packages installed by scripts/setup.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)
include(${CMAKE_CURRENT_LIST_DIR}/EnetVersion.cmake)
find_file(HARROWMERE_ENET_HEADER enet/enet.h HINTS ${ENET_INCLUDE_DIRS} ${ENET_INCLUDEDIR} NO_CACHE)
harrowmere_check_enet("${ENET_VERSION}" "${HARROWMERE_ENET_HEADER}")
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

add_library(deps::enet ALIAS PkgConfig::ENET)
add_library(deps::microhttpd ALIAS PkgConfig::MICROHTTPD)
add_library(deps::tinyxml ALIAS PkgConfig::TINYXML)
add_library(deps::zstd ALIAS PkgConfig::ZSTD)
add_library(deps::xxhash ALIAS PkgConfig::XXHASH)
add_library(deps::httplib ALIAS PkgConfig::HTTPLIB)
add_library(deps::pcre2 ALIAS PkgConfig::PCRE2)

add_library(deps_readerwriterqueue INTERFACE)
add_library(deps::readerwriterqueue ALIAS deps_readerwriterqueue)
# Header-only; installed under /usr/include/readerwriterqueue/.
target_include_directories(deps_readerwriterqueue INTERFACE /usr/include/readerwriterqueue)

# Helper: one static library per folder, sources globbed so that several
# people can add files to one folder without touching its CMakeLists.
function(harrowmere_folder_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# Helper: one GoogleTest executable per tests/ folder, registered with CTest.
function(harrowmere_folder_tests name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    HARROWMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HARROWMERE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
