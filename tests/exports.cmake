# Fails unless the shared library LIB defines exactly the public functions
# among its dynamic symbols. Run with cmake -DNM=... -DLIB=... -P.
set(expected zv_dumpdata zv_replacedata zv_undumpdata)

execute_process(COMMAND ${NM} -D --defined-only ${LIB}
	OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "${NM} -D --defined-only ${LIB} failed: ${rc}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found)
foreach(line IN LISTS lines)
	string(REGEX REPLACE "^.* " "" name "${line}")
	list(APPEND found ${name})
endforeach()
list(SORT found)
if(NOT found STREQUAL expected)
	message(FATAL_ERROR "${LIB} exports: ${found}\nexpected exactly: ${expected}")
endif()
message(STATUS "${LIB} exports: ${found}")
