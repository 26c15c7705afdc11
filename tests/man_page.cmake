# SPDX-License-Identifier: MIT
# zv_man_page(PAGE OUT): the text of the man page PAGE, which for a page of
# a family of functions (zv_replacewrite.3) is a link to the family's page.
function(zv_man_page page out)
	file(READ ${page} text)
	set(${out} "${text}" PARENT_SCOPE)
endfunction()
