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
    # A Windows user unpacks the zip and finds the programs side by side,
    # with a README written for them.
    install(TARGETS quarnix prepack pre RUNTIME DESTINATION .)
    install(FILES packaging/README-windows.md DESTINATION . RENAME README.md)
    install(FILES LICENSE DESTINATION .)
  else()
    install(TARGETS quarnix prepack pre RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # Manual pages with the project's version, gzipped as Debian and most
    # systems keep them.
    find_program(QUARNIX_GZIP gzip)
    set(pages quarnix.1 prepack.1 pre.1)
    set(made)
    foreach(page ${pages})
      # man/PAGE.in is the source; the page made from it carries the version.
      configure_file(man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
      list(APPEND made ${PROJECT_BINARY_DIR}/man/${page})
    endforeach()
    if(QUARNIX_GZIP)
      set(gzipped)
      foreach(page ${pages})
        add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
          COMMAND ${QUARNIX_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/man/${page}
                  > ${PROJECT_BINARY_DIR}/man/${page}.gz
          DEPENDS ${PROJECT_BINARY_DIR}/man/${page})
        list(APPEND gzipped ${PROJECT_BINARY_DIR}/man/${page}.gz)
      endforeach()
      add_custom_target(quarnix_man_pages ALL DEPENDS ${gzipped})
      install(FILES ${gzipped} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    else()
      install(FILES ${made} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
    install(FILES completions/quarnix completions/prepack completions/pre
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
    install(FILES completions/_pre DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
    install(FILES README.md LICENSE CHANGELOG.md packaging/copyright
      DESTINATION ${CMAKE_INSTALL_DOCDIR})
    # Debian's own changelog, which its tools look for.
    set(QUARNIX_MAINTAINER "The Quarnix developers <quarnix@example.org>" CACHE STRING
        "The Debian package's maintainer, as Name <address>")
    configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
    if(QUARNIX_GZIP)
      add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
        COMMAND ${QUARNIX_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/changelog
                > ${PROJECT_BINARY_DIR}/changelog.gz
        DEPENDS ${PROJECT_BINARY_DIR}/changelog)
      add_custom_target(quarnix_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
      install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
    endif()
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
  if(QUARNIX_PYTHON)
    # The Python package is built for this one version of Python 3.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
        "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}), python3 (<< ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}.9999)")
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-fsspec, python3-pandas")
  endif()
  set(QUARNIX_MAINTAINER "The Quarnix developers <quarnix@example.org>" CACHE STRING
      "The Debian package's maintainer, as Name <address>")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARNIX_MAINTAINER}")
endif()
# The programs go into both packages stripped.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME quarnix)
set(CPACK_PACKAGE_VENDOR "The Quarnix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lists, unpacks and makes PRE archives; a C++ library for them")
set(CPACK_PACKAGE_DESCRIPTION "quarnix lists every PRE archive named on its command line and
unpacks it below an output root, safely and on every core; pre lists, tests,
extracts and creates archives for people and scripts; prepack packs a
directory tree into such an archive. All stand on libquarnix, whose headers,
static library, CMake package and pkg-config file are included, and so is
the Python package quarnix (import quarnix; python3 -m quarnix), in the
manner of zipfile and tarfile, with an fsspec file system for pre:// URLs.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
include(CPack)
