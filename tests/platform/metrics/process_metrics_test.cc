/*
 * Registers the process metrics, reads them twice and compares the readings with the clock, with
 * each other and with work done in between: three opened descriptors and a stretch of busy CPU.
 */
#include "platform/metrics/process_metrics.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

std::map<std::string, double> Read(const Registry& r) {
  std::map<std::string, double> out;
  for (const MetricFamily& f : r.Collect()) {
    // Labels are dropped, so samples sharing a name would overwrite one another.
    for (const Sample& s : f.samples) out[s.name] = s.value;
  }
  return out;
}

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(ProcessMetricsTest, FiguresDescribeThisProcess) {
  Registry r;
  AddProcessMetrics(r);
  const auto before = Read(r);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One second of slack absorbs rounding of the start time; the next line assumes the test began
  // within the last hour.
  EXPECT_LE(before.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(before.at("process_start_time_seconds"), now - 3600);
  EXPECT_GT(before.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(before.at("process_virtual_memory_bytes"), before.at("process_resident_memory_bytes"));
  EXPECT_GE(before.at("process_max_fds"), before.at("process_open_fds"));

  // Three more descriptors are seen as three more; busy CPU time is seen as time.
  int fds[3];
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // CPU time, not wall time: the machine may be busy with other work.
  const double cpu_start = ProcessCpuSeconds();
  // Volatile keeps the compiler from removing the loop.
  volatile double sink = 0;
  while (ProcessCpuSeconds() - cpu_start < 0.3) sink = sink + std::sqrt(sink + 2);
  // Read before the descriptors are closed, or the three extra ones would be gone from the count.
  const auto after = Read(r);
  for (int fd : fds) ::close(fd);

  EXPECT_EQ(after.at("process_open_fds"), before.at("process_open_fds") + 3);
  EXPECT_GE(after.at("process_cpu_seconds_total") - before.at("process_cpu_seconds_total"),
            0.25);  // within the kernel's tick
  EXPECT_EQ(after.at("process_start_time_seconds"), before.at("process_start_time_seconds"));
}

}  // namespace
}  // namespace platform
