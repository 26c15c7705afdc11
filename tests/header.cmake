# SPDX-License-Identifier: MIT
# Fails unless include/zv.h compiles without a warning as each C standard
# with CC and each C++ standard with CXX. Run with cmake -DCC=... -DCXX=...
# -DSOURCE=header_check.c -DINCLUDE=.../include -P.
set(flags -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I${INCLUDE})
# language, standard, further flags
set(runs c:c89:-pedantic-errors c:c99 c:c11 c:c17)
foreach(std c++98 c++11 c++14 c++17 c++20)
	list(APPEND runs c++:${std}:-pedantic-errors)
endforeach()
foreach(run IN LISTS runs)
	string(REPLACE ":" ";" run "${run}")
	list(POP_FRONT run lang std)
	if(lang STREQUAL "c")
		set(compiler ${CC})
	else()
		set(compiler ${CXX})
	endif()
	set(command ${compiler} -x ${lang} -std=${std} ${run} ${flags} ${SOURCE})
	execute_process(COMMAND ${command}
		OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
	string(REPLACE ";" " " shown "${command}")
	if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
		message(FATAL_ERROR "${shown}: ${rc}\n${out}")
	endif()
	message(STATUS "${compiler} -std=${std}: clean")
endforeach()
