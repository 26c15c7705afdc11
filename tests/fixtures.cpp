#include "fixtures.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fixtures {

TempDir::TempDir()
{
	const char *tmp = getenv("TMPDIR");
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv_test.XXXXXX";
	if (!mkdtemp(templ.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = templ;
}

TempDir::~TempDir()
{
	nftw(
	    path_.c_str(),
	    [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
	    FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	out << in.rdbuf();
	return out.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	if (!out)
		throw std::runtime_error("cannot write " + path);
}

std::string pattern(size_t size, unsigned seed)
{
	std::string s(size, '\0');
	unsigned x = seed;
	for (size_t i = 0; i < size; i++) {
		x = x * 1103515245u + 12345u;
		s[i] = static_cast<char>(x >> 16);
	}
	return s;
}

int open_fds()
{
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return -1;
	int n = 0;
	while (readdir(d))
		n++;
	closedir(d);
	return n;
}

int in_unprivileged_child(const std::function<int()> &fn)
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		if (geteuid() == 0 &&
		    (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
			_exit(255);
		_exit(fn());
	}
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

} // namespace fixtures
