# The shell's media modules: picture preparation (libvips) and opening files and links (GIO).
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
find_package(Boost 1.81 REQUIRED)

add_library(drelt-shell-media STATIC
  src/base/file_mask.cpp
  src/files/media_win.cpp
  src/files/main_open.cpp
  src/files/main_save.cpp
  src/files/main_send.cpp
  src/files/produced.cpp)
target_include_directories(drelt-shell-media PUBLIC src)
target_link_libraries(drelt-shell-media PUBLIC drelt-core Boost::headers PkgConfig::VIPS PkgConfig::GIO)

if(DRELT_TESTS)
  add_subdirectory(tests/media)
endif()
