# SPDX-License-Identifier: MIT
# Reads the version script FILE: the exported names in its order into
# <prefix>_names, the same as name@node into <prefix>_versioned, and the
# nodes into <prefix>_nodes. Used by the build and by the exports test.
function(zv_read_map file prefix)
	file(STRINGS ${file} lines)
	set(names)
	set(versioned)
	set(nodes)
	foreach(line IN LISTS lines)
		if(line MATCHES "^(ZV_[0-9.]+) *{")
			set(node ${CMAKE_MATCH_1})
			list(APPEND nodes ${node})
		elseif(line MATCHES "^[ \t]+(zv_[a-z0-9_]+);")
			list(APPEND names ${CMAKE_MATCH_1})
			list(APPEND versioned ${CMAKE_MATCH_1}@${node})
		endif()
	endforeach()
	set(${prefix}_names ${names} PARENT_SCOPE)
	set(${prefix}_versioned ${versioned} PARENT_SCOPE)
	set(${prefix}_nodes ${nodes} PARENT_SCOPE)
endfunction()
