# What `cmake --install` puts where, and the packages CPack makes of it: a
# Debian package from the Linux build, a zip from the Windows build. The one
# package carries the programs and, for programmers, the headers, the static
# library, the CMake package (find_package(Quarnix), target Quarnix::quarnix)
# and quarnix.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUARNIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quarnix)
install(TARGETS libquarnix EXPORT QuarnixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY lib/include/quarnix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/lib/include/quarnix/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarnix)
install(EXPORT QuarnixTargets NAMESPACE Quarnix:: DESTINATION ${QUARNIX_CMAKE_DIR})
configure_package_config_file(cmake/QuarnixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuarnixConfig.cmake INSTALL_DESTINATION ${QUARNIX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuarnixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuarnixConfig.cmake
  ${PROJECT_BINARY_DIR}/QuarnixConfigVersion.cmake DESTINATION ${QUARNIX_CMAKE_DIR})
# The .pc file finds the prefix from where it lies, so that it holds for any
# --prefix and for the package alike.
file(RELATIVE_PATH QUARNIX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUARNIX_PC_TO_PREFIX "${QUARNIX_PC_TO_PREFIX}")
configure_file(cmake/quarnix.pc.in ${PROJECT_BINARY_DIR}/quarnix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarnix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(QUARNIX_PROGRAMS)
  if(WIN32)
    # A Windows user unpacks the zip and finds the programs side by side.
    install(TARGETS quarnix prepack RUNTIME DESTINATION .)
    install(FILES README.md LICENSE DESTINATION .)
  else()
    install(TARGETS quarnix prepack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES man/quarnix.1 man/prepack.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endif()

if(NOT QUARNIX_TOP_LEVEL)
  return()
endif()
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "quarnix-${PROJECT_VERSION}-win32")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Quarnix developers <quarnix@localhost>")
endif()
set(CPACK_PACKAGE_NAME quarnix)
set(CPACK_PACKAGE_VENDOR "The Quarnix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lists, unpacks and makes PRE archives; a C++ library for them")
set(CPACK_PACKAGE_DESCRIPTION
    "quarnix lists every PRE archive named on its command line and unpacks it below an output root, safely and on every core; prepack packs a directory tree into such an archive. Both stand on libquarnix, whose headers, static library, CMake package and pkg-config file are included. MIT licence.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
include(CPack)
