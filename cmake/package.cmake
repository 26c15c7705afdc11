# SPDX-License-Identifier: MIT
# cpack: the Debian packages libzv0 (the versioned shared library) and
# libzv-dev (zv.h and zv.hpp, libzv.so link, static library if built, CMake package,
# zv.pc, man pages), and a source tarball. Build a shared tree with
# CMAKE_INSTALL_PREFIX=/usr, then run cpack in it (cpack -G DEB, cpack
# --config CPackSourceConfig.cmake).
if(NOT zv_top_level)
	return()
endif()

set(ZV_PACKAGE_CONTACT "libzv developers <libzv@example.org>"
	CACHE STRING "The Maintainer of the Debian packages")

set(CPACK_PACKAGE_NAME libzv)
set(CPACK_PACKAGE_VENDOR "the libzv developers")
set(CPACK_PACKAGE_CONTACT ${ZV_PACKAGE_CONTACT})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL runtime dev)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(zv_deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE libzv)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(zv_deb_synopsis "move a block of bytes between memory and a named file")
set(zv_deb_description "libzv is a small POSIX utility library written in C++ with a C ABI.
zv_undumpdata loads a whole file, and zv_undumpfd what a descriptor reads,
into one block from malloc; zv_replacedata replaces a file's contents
atomically and, by default, durably; zv_dumpdata saves a buffer in place,
and zv_dumpfd writes one to a descriptor.
Bytes pass with no header, framing or conversion either way.
")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzv0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${zv_deb_synopsis}
${zv_deb_description}
This package holds the shared library.")
# Dependencies from the library itself (dpkg-shlibdeps), a shlibs file for
# the programs built against it, and the loader's cache renewed by trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/deb-runtime/triggers "activate-noawait ldconfig\n")
# A symbols file from src/zv.map: each node's names came with its release.
set(zv_deb_symbols "libzv.so.${PROJECT_VERSION_MAJOR} libzv0 #MINVER#\n* Build-Depends-Package: libzv-dev\n")
foreach(symbol IN LISTS zv_map_nodes zv_map_versioned)
	if(symbol MATCHES "^ZV_")
		set(symbol ${symbol}@${symbol})
	endif()
	string(REGEX REPLACE ".*@ZV_" "" release ${symbol})
	string(APPEND zv_deb_symbols " ${symbol} ${release}.0\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/deb-runtime/symbols "${zv_deb_symbols}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
	${PROJECT_BINARY_DIR}/deb-runtime/triggers ${PROJECT_BINARY_DIR}/deb-runtime/symbols)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzv-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzv0 (= ${zv_deb_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "${zv_deb_synopsis} (development files)
${zv_deb_description}
This package holds the C header zv.h and the C++ header zv.hpp, the link to
the shared library, the static
library if it was built, the CMake package, the pkg-config file and the
manual pages.")

# Debian's per-package documents and compressed manual pages, added to the
# staged tree of each package.
string(TIMESTAMP zv_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in
	${PROJECT_BINARY_DIR}/changelog.Debian @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/package-docs.cmake.in
	${PROJECT_BINARY_DIR}/package-docs.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/package-docs.cmake)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME libzv-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git$" "/\\\\.git/" "/build[^/]*/")

include(CPack)
