// SPDX-License-Identifier: MIT
// The tests provoke failed allocations on purpose (a huge sparse file, a
// block larger than memory): under a sanitizer malloc must then return null,
// as it does otherwise, rather than end the run. Options given in the
// environment still take precedence.
extern "C" const char *__asan_default_options();
extern "C" const char *__tsan_default_options();
extern "C" const char *__ubsan_default_options();

extern "C" const char *__asan_default_options()
{
	return "allocator_may_return_null=1";
}

extern "C" const char *__tsan_default_options()
{
	return "allocator_may_return_null=1";
}

extern "C" const char *__ubsan_default_options()
{
	return "print_stacktrace=1";
}
