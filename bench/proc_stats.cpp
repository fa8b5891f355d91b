#include "proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {
std::string proc_dir(pid_t pid) { return pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self"); }
}  // namespace

double proc_cpu_seconds(pid_t pid) {
    std::ifstream f(proc_dir(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t rp = s.rfind(')');  // the name may hold spaces and parentheses
    if (rp == std::string::npos) return 0;
    std::istringstream in(s.substr(rp + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    // Fields 14 and 15 of the line; the text after the name starts at field 3.
    for (int i = 3; i <= 15 && (in >> field); ++i) {
        if (i == 14) ut = std::stoull(field);
        if (i == 15) st = std::stoull(field);
    }
    return double(ut + st) / double(::sysconf(_SC_CLK_TCK));
}

long proc_status_kib(pid_t pid, const char* field) {
    std::ifstream f(proc_dir(pid) + "/status");
    size_t len = std::strlen(field);
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len);
    return -1;
}

size_t proc_descriptors(pid_t pid) {
    size_t n = 0;
    if (DIR* d = ::opendir((proc_dir(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}
