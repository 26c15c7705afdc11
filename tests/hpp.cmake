# SPDX-License-Identifier: MIT
# Fails unless include/zv.hpp compiles without a warning as C++17 and C++20,
# with exceptions and without, at -O3 (whose inlining warns most), by each
# compiler in the list CXX. Run with
# cmake -DCXX=... -DSOURCE=hpp_check.cpp -DINCLUDE=.../include -P.
include(${CMAKE_CURRENT_LIST_DIR}/compile_clean.cmake)
set(flags -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror
	-pedantic-errors -O3 -c -o /dev/null -I${INCLUDE})
foreach(compiler IN LISTS CXX)
	foreach(std c++17 c++20)
		foreach(exceptions -fexceptions -fno-exceptions)
			zv_compile_clean("${compiler} -std=${std} ${exceptions}"
				${compiler} -x c++ -std=${std} ${exceptions} ${flags} ${SOURCE})
		endforeach()
	endforeach()
endforeach()
