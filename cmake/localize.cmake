# SPDX-License-Identifier: MIT
# Makes every strong global symbol of the relocatable object OBJECT local,
# but the names in the file KEEP. Weak ones (inline functions, templates) and
# the compiler's reserved __ names (such as i386's PC thunks) stay: they sit
# in COMDAT groups, which a local symbol would break.
# Run with cmake -DNM=... -DOBJCOPY=... -DOBJECT=... -DKEEP=... -P.
cmake_minimum_required(VERSION 3.16)

execute_process(COMMAND ${NM} -g --defined-only ${OBJECT}
	OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "${NM} ${OBJECT} failed: ${rc}")
endif()
file(STRINGS ${KEEP} keep)
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(localize)
foreach(line IN LISTS lines)
	if(NOT line MATCHES "^[0-9a-f]* [BDGRST] (.+)$")
		continue()
	endif()
	set(name ${CMAKE_MATCH_1})
	if(NOT name IN_LIST keep AND NOT name MATCHES "^__")
		string(APPEND localize "${name}\n")
	endif()
endforeach()
file(WRITE ${OBJECT}.localize "${localize}")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${OBJECT}.localize ${OBJECT}
	RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "${OBJCOPY} ${OBJECT} failed: ${rc}")
endif()
