# SPDX-License-Identifier: MIT
# Fails unless include/zv.h compiles without a warning as each C standard
# with CC and each C++ standard with CXX. Run with cmake -DCC=... -DCXX=...
# -DSOURCE=header_check.c -DINCLUDE=.../include -P.
include(${CMAKE_CURRENT_LIST_DIR}/compile_clean.cmake)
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
	zv_compile_clean("${compiler} -std=${std}"
		${compiler} -x ${lang} -std=${std} ${run} ${flags} ${SOURCE})
endforeach()
