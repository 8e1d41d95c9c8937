#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "shell_host.hpp"

namespace orvelle::shell {
namespace {

// Ordered tasks start in the order they were spawned and never overlap,
// even while the other pools are busy and some of them take a while.
TEST(QtExecutor, OrderedTasksRunOneAfterAnotherInTheirOrder) {
  QtExecutor exec;
  std::mutex m;
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> release{false};
  // Both other pools held busy until the ordered tasks are all spawned.
  for (int i = 0; i < 4; ++i) {
    exec.spawn([&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    exec.spawn_blocking([&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  }
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    exec.spawn_ordered([&, i] {
      if (running.fetch_add(1) != 0) ++overlaps;
      if (i % 17 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      {
        std::lock_guard lock(m);
        seen.push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  release = true;
  exec.wait_all();
  std::vector<int> want(kTasks);
  for (int i = 0; i < kTasks; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(seen, want);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace orvelle::shell
