# SPDX-License-Identifier: MIT
# Fails unless the shared library LIB defines reexport_load among its dynamic
# symbols and no zv_ name. Run with cmake -DNM=... -DLIB=... -P.
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
	OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "${NM} -D --defined-only ${LIB} failed: ${rc}")
endif()
if(NOT out MATCHES " reexport_load\n" OR out MATCHES " zv_")
	message(FATAL_ERROR "${LIB} exports:\n${out}")
endif()
message(STATUS "${LIB} exports:\n${out}")
