#include "metrics/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Boot time in seconds since the epoch ("btime" of /proc/stat), 0 when unknown.
double boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

bool read_process_stats(ProcessStats* out) {
  bool ok = true;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, field 2, is in parentheses and may hold spaces: count from the last ')'.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string f[22];  // fields 3 .. 24
    for (std::string& s : f) fields >> s;
    if (fields) {
      out->cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime, stime
      out->threads = std::stoll(f[17]);
      out->start_time_seconds = boot_time() + std::stod(f[19]) / ticks;  // starttime
      out->virtual_bytes = std::stod(f[20]);
      out->resident_bytes = std::stod(f[21]) * page;
    } else {
      ok = false;
    }
  } else {
    ok = false;
  }

  if (DIR* dir = opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    out->open_fds = static_cast<double>(n - 1);  // less the directory's own descriptor
  } else {
    ok = false;
  }

  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out->max_fds = static_cast<double>(lim.rlim_cur);
  } else {
    ok = false;
  }
  return ok;
}
