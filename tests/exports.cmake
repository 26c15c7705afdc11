# SPDX-License-Identifier: MIT
# Fails unless the shared library LIB exports exactly the library's names,
# each under the node of the release that added it, and needs no library but
# libc.
# Run with cmake -DREADELF=... -DLIB=... -DMAP=... -P.
cmake_minimum_required(VERSION 3.16)

function(readelf out)
	execute_process(COMMAND ${READELF} -W ${ARGN} ${LIB}
		OUTPUT_VARIABLE text RESULT_VARIABLE rc)
	if(NOT rc EQUAL 0)
		message(FATAL_ERROR "${READELF} ${ARGN} ${LIB} failed: ${rc}")
	endif()
	string(REGEX MATCHALL "[^\n]+" lines "${text}")
	set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Each exported name under the node of the release that added it. Written out
# here, not read from the version script, so that a name moved to another node
# or dropped from the script fails the test; a new function adds its line.
set(expected
	zv_dumpdata@@ZV_0.1
	zv_undumpdata@@ZV_0.1
	zv_replacedata@@ZV_0.2
	zv_undumpfd@@ZV_0.2
	zv_dumpfd@@ZV_0.3
	zv_replaceabort@@ZV_0.3
	zv_replacecommit@@ZV_0.3
	zv_replacefd@@ZV_0.3
	zv_replaceopen@@ZV_0.3
	zv_replacewrite@@ZV_0.3
	zv_replacecommitv@@ZV_0.4)
list(SORT expected)
# The script's nodes, whose marker symbols the library defines too.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/map.cmake)
zv_read_map(${MAP} map)

# Every symbol the library defines, but the nodes' own marker symbols.
readelf(symbols --dyn-syms)
set(found)
foreach(line IN LISTS symbols)
	if(line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ [A-Z_]+ +[A-Z_]+ +[A-Z_]+ +([A-Z0-9]+) (.+)$"
		AND NOT CMAKE_MATCH_1 STREQUAL "UND")
		set(name ${CMAKE_MATCH_2})
		string(REGEX REPLACE "@@.*" "" bare "${name}")
		if(NOT bare IN_LIST map_nodes)
			list(APPEND found "${name}")
		endif()
	endif()
endforeach()
list(SORT found)
if(NOT found STREQUAL expected)
	message(FATAL_ERROR "${LIB} exports: ${found}\nexpected exactly: ${expected}")
endif()

readelf(dynamic -d)
set(needed)
foreach(line IN LISTS dynamic)
	if(line MATCHES "\\(NEEDED\\) +Shared library: \\[(.*)\\]")
		list(APPEND needed ${CMAKE_MATCH_1})
	endif()
endforeach()
if(NOT needed STREQUAL "libc.so.6")
	message(FATAL_ERROR "${LIB} needs: ${needed}\nexpected: libc.so.6")
endif()
message(STATUS "${LIB} exports: ${found}; needs: ${needed}")
