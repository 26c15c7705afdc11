# SPDX-License-Identifier: MIT
# Fails if src/zv.map holds a node newer than the version in include/zv.h (a
# function exported under a release the library does not yet claim to be),
# or if the man page of a function added after the first release does not
# say since when it is there. Run with cmake -DSRC=<source tree> -P.
cmake_minimum_required(VERSION 3.16)
include(${SRC}/cmake/version.cmake)
include(${SRC}/cmake/map.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/man_page.cmake)
zv_read_map(${SRC}/src/zv.map map)

set(release "${zv_version_MAJOR}.${zv_version_MINOR}")
list(GET map_nodes 0 first)
foreach(node IN LISTS map_nodes)
	string(REGEX REPLACE "^ZV_" "" since ${node})
	if(since VERSION_GREATER release)
		message(FATAL_ERROR "src/zv.map has the node ${node}, newer than the version "
			"${zv_version} in include/zv.h: raise the version, or move the names to ${first}")
	endif()
endforeach()

foreach(symbol IN LISTS map_versioned)
	string(REGEX MATCH "^([^@]+)@ZV_(.+)$" _ ${symbol})
	set(name ${CMAKE_MATCH_1})
	set(since ${CMAKE_MATCH_2})
	set(page ${SRC}/man/${name}.3)
	if(NOT EXISTS ${page})
		message(FATAL_ERROR "${name} is exported, but there is no man/${name}.3")
	endif()
	if(NOT symbol MATCHES "@${first}$")
		zv_man_page(${page} text)
		string(REPLACE "." "\\." since_re ${since})
		if(NOT text MATCHES "\nSince libzv ${since_re}[ .(]")
			message(FATAL_ERROR "man/${name}.3 does not say \"Since libzv ${since}\" "
				"(its symbol node is ZV_${since})")
		endif()
	endif()
endforeach()
message(STATUS "zv ${zv_version}: nodes ${map_nodes}; man pages say since when")
