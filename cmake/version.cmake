# SPDX-License-Identifier: MIT
# Reads the library's version from include/zv.h into zv_version, and fails if
# the header's version string disagrees with its number macros.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../include/zv.h" zv_version_lines
	REGEX "^#define ZV_VERSION")
foreach(part MAJOR MINOR PATCH)
	if(NOT zv_version_lines MATCHES "#define ZV_VERSION_${part} ([0-9]+)")
		message(FATAL_ERROR "include/zv.h: no ZV_VERSION_${part}")
	endif()
	set(zv_version_${part} ${CMAKE_MATCH_1})
endforeach()
set(zv_version "${zv_version_MAJOR}.${zv_version_MINOR}.${zv_version_PATCH}")
if(NOT zv_version_lines MATCHES "#define ZV_VERSION \"([^\"]*)\""
	OR NOT CMAKE_MATCH_1 STREQUAL zv_version)
	message(FATAL_ERROR
		"include/zv.h: ZV_VERSION \"${CMAKE_MATCH_1}\" does not match its parts ${zv_version}")
endif()
