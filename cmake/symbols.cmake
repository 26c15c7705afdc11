# SPDX-License-Identifier: MIT
# What the library shows the programs that link it. The shared library
# exports the names in src/zv.map under their version nodes and needs only
# the system libraries it calls; the static archive keeps its internal
# routines local, so a program's own definitions cannot clash with them.

set(zv_version_script ${PROJECT_SOURCE_DIR}/src/zv.map)

# The exported names (zv_map_names), as name@node (zv_map_versioned), and
# the nodes (zv_map_nodes).
include(${CMAKE_CURRENT_LIST_DIR}/map.cmake)
zv_read_map(${zv_version_script} zv_map)

# No exceptions, so that neither the shared library nor a C program linking
# the archive needs the C++ runtime (sanitizers would otherwise add cleanups
# that call it); unwind tables still let a thread's cancellation pass through.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
	target_compile_options(zv_objects PRIVATE -fno-exceptions -fasynchronous-unwind-tables)
endif()
# Clang's UBSan check of indirect call types needs the C++ runtime's type
# information, so the library's objects go without it.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND ZV_SANITIZE MATCHES "undefined")
	target_compile_options(zv_objects PRIVATE -fno-sanitize=function)
endif()

get_target_property(zv_type zv TYPE)
if(zv_type STREQUAL "SHARED_LIBRARY")
	# Only while the shared library is built does ZV_API mark names for export.
	target_compile_definitions(zv_objects PRIVATE ZV_BUILD_SHARED)
	set_property(TARGET zv APPEND PROPERTY LINK_DEPENDS ${zv_version_script})
	include(CheckCSourceCompiles)
	set(CMAKE_REQUIRED_LINK_OPTIONS
		"-Wl,--version-script=${zv_version_script}" "-Wl,--as-needed")
	check_c_source_compiles("int main(void) { return 0; }" zv_linker_takes_version_script)
	unset(CMAKE_REQUIRED_LINK_OPTIONS)
	if(zv_linker_takes_version_script)
		target_link_options(zv PRIVATE "-Wl,--version-script=${zv_version_script}" "-Wl,--as-needed")
	endif()
elseif(zv_type STREQUAL "STATIC_LIBRARY" AND CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF"
	AND CMAKE_OBJCOPY AND CMAKE_NM)
	# One relocatable object made of all the library's objects, in which
	# every symbol but the exported ones is made local.
	set(zv_merged ${CMAKE_CURRENT_BINARY_DIR}/zv_merged.o)
	set(zv_keep ${CMAKE_CURRENT_BINARY_DIR}/zv_exported.txt)
	string(REPLACE ";" "\n" zv_keep_lines "${zv_map_names}")
	file(WRITE ${zv_keep} "${zv_keep_lines}\n")
	separate_arguments(zv_cxx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
	# A cross compiler told its target (Clang's --target=) or sysroot by
	# CMake needs them for the merge too, or links for the host.
	if(CMAKE_CXX_COMPILER_TARGET AND CMAKE_CXX_COMPILE_OPTIONS_TARGET)
		list(APPEND zv_cxx_flags "${CMAKE_CXX_COMPILE_OPTIONS_TARGET}${CMAKE_CXX_COMPILER_TARGET}")
	endif()
	if(CMAKE_SYSROOT AND CMAKE_CXX_COMPILE_OPTIONS_SYSROOT)
		list(APPEND zv_cxx_flags "${CMAKE_CXX_COMPILE_OPTIONS_SYSROOT}${CMAKE_SYSROOT}")
	endif()
	add_custom_command(OUTPUT ${zv_merged}
		COMMAND ${CMAKE_CXX_COMPILER} ${zv_cxx_flags} -r -nostdlib -o ${zv_merged}
			$<TARGET_OBJECTS:zv_objects>
		COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY}
			-DOBJECT=${zv_merged} -DKEEP=${zv_keep} -P ${CMAKE_CURRENT_LIST_DIR}/localize.cmake
		DEPENDS zv_objects $<TARGET_OBJECTS:zv_objects> ${zv_keep}
			${CMAKE_CURRENT_LIST_DIR}/localize.cmake
		COMMAND_EXPAND_LISTS
		COMMENT "Merging the library's objects into one, internal symbols local")
	set_source_files_properties(${zv_merged} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
	target_sources(zv PRIVATE ${zv_merged})
	set(zv_merge_objects ON)
endif()
if(NOT zv_merge_objects)
	target_sources(zv PRIVATE $<TARGET_OBJECTS:zv_objects>)
endif()
