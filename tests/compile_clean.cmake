# SPDX-License-Identifier: MIT
# zv_compile_clean(LABEL COMMAND...): runs the compile COMMAND, and fails
# unless it succeeds without a word of output; LABEL names it once clean.
function(zv_compile_clean label)
	execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
	string(REPLACE ";" " " shown "${ARGN}")
	if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
		message(FATAL_ERROR "${shown}: ${rc}\n${out}")
	endif()
	message(STATUS "${label}: clean")
endfunction()
