# SPDX-License-Identifier: MIT
# zv_man_page(PAGE OUT): the text of the man page PAGE, or of the page in the
# same directory that PAGE names when it is only a ".so man3/NAME.3" link,
# as the pages of a family of functions are.
function(zv_man_page page out)
	file(READ ${page} text)
	if(text MATCHES "^\\.so man3/([^\n/]+)\n$")
		get_filename_component(dir ${page} DIRECTORY)
		file(READ ${dir}/${CMAKE_MATCH_1} text)
	endif()
	set(${out} "${text}" PARENT_SCOPE)
endfunction()
