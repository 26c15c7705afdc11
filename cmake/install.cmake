# SPDX-License-Identifier: MIT
# Installs the library, its headers (zv.h, and zv.hpp for C++) and man pages, a CMake package (zvConfig
# with a version file and the zv::zv target) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(zv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zv)

# Two components, as packages split them: runtime, the versioned shared
# library alone, and dev, everything for building against it.
install(TARGETS zv EXPORT zvTargets
	ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
	LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
	RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/zv.h ${PROJECT_SOURCE_DIR}/include/zv.hpp
	DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES
	${PROJECT_SOURCE_DIR}/man/zv_dumpdata.3
	${PROJECT_SOURCE_DIR}/man/zv_dumpfd.3
	${PROJECT_SOURCE_DIR}/man/zv_replacedata.3
	${PROJECT_SOURCE_DIR}/man/zv_replaceopen.3
	${PROJECT_SOURCE_DIR}/man/zv_replacefd.3
	${PROJECT_SOURCE_DIR}/man/zv_replacewrite.3
	${PROJECT_SOURCE_DIR}/man/zv_replacecommit.3
	${PROJECT_SOURCE_DIR}/man/zv_replacecommitv.3
	${PROJECT_SOURCE_DIR}/man/zv_replaceabort.3
	${PROJECT_SOURCE_DIR}/man/zv_undumpdata.3
	${PROJECT_SOURCE_DIR}/man/zv_undumpfd.3
	${PROJECT_SOURCE_DIR}/man/zv.hpp.3
	DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

install(EXPORT zvTargets NAMESPACE zv:: DESTINATION ${zv_cmake_dir} COMPONENT dev)
configure_package_config_file(
	${PROJECT_SOURCE_DIR}/cmake/zvConfig.cmake.in
	${PROJECT_BINARY_DIR}/zvConfig.cmake
	INSTALL_DESTINATION ${zv_cmake_dir})
# The soname changes only with the major version, so any 0.x answers a request for 0.1.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zvConfigVersion.cmake
	COMPATIBILITY SameMajorVersion)
install(FILES
	${PROJECT_BINARY_DIR}/zvConfig.cmake
	${PROJECT_BINARY_DIR}/zvConfigVersion.cmake
	DESTINATION ${zv_cmake_dir} COMPONENT dev)

# zv.pc names the prefix given at install time (cmake --install --prefix),
# which configure_file fills in when the install runs.
set(zv_pc_prefix "@CMAKE_INSTALL_PREFIX@")
function(zv_pc_dir var dir)
	if(IS_ABSOLUTE "${dir}")
		set(${var} "${dir}" PARENT_SCOPE)
	else()
		set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
	endif()
endfunction()
zv_pc_dir(zv_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
zv_pc_dir(zv_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zv.pc.in ${PROJECT_BINARY_DIR}/zv.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/zv.pc.in\" \"${PROJECT_BINARY_DIR}/zv.pc\" @ONLY)"
	COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/zv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
	COMPONENT dev)
