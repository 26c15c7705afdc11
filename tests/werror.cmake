# SPDX-License-Identifier: MIT
# Configures the tree in WORK with CI set, first with ZV_WERROR unset in the
# environment, then set to ON, and checks the option each time.
foreach(env_want "--unset=ZV_WERROR;OFF" "ZV_WERROR=ON;ON")
	list(GET env_want 0 env)
	list(GET env_want 1 want)
	file(REMOVE_RECURSE "${WORK}")
	execute_process(
		COMMAND ${CMAKE_COMMAND} -E env CI=true ${env}
			${CMAKE_COMMAND} -S "${SRC}" -B "${WORK}" -G "${GENERATOR}"
			-DZV_BUILD_TESTS=OFF -DZV_BUILD_EXAMPLES=OFF -DZV_BUILD_BENCHMARKS=OFF
		RESULT_VARIABLE rc OUTPUT_QUIET)
	if(NOT rc EQUAL 0)
		message(FATAL_ERROR "configure with CI=true ${env} failed")
	endif()
	file(STRINGS "${WORK}/CMakeCache.txt" got REGEX "^ZV_WERROR:BOOL=")
	if(NOT got STREQUAL "ZV_WERROR:BOOL=${want}")
		message(FATAL_ERROR "with CI=true ${env}: ${got}, not ${want}")
	endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
