// Declining an unknown command name must not allocate: the page may send
// anything, and the check runs for every call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "orvelle/dispatcher.hpp"
#include "test_support.hpp"

namespace {
thread_local long g_allocations = 0;
}

// Counting replacements of the global allocation functions (this thread's
// count only; everything else behaves as before).
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace orvelle {
namespace {

TEST(DispatcherUnknownName, IsDeclinedWithoutAllocating) {
  testing::TempDir tmp;
  testing::FakeHost host(tmp.path());
  testing::QueueExecutor exec;
  Dispatcher d(host, exec);
  const json args = json::object();
  const Responder respond = [](CommandResult) {};
  const std::string long_name(100, 'x');
  const char* names[] = {"", "grant", "browser_stat", "Grant_dir", "canvas_webview_close_alL", "open_external_urL",
                         long_name.c_str()};
  for (const char* name : names) {
    long before = g_allocations;
    bool known = d.invoke(name, args, respond);
    EXPECT_FALSE(known) << name;
    EXPECT_EQ(g_allocations, before) << name;
  }
  long before = g_allocations;
  EXPECT_FALSE(match_command("canvas_webview_metricz").has_value());
  EXPECT_EQ(g_allocations, before);

  // The counter does count: a known command allocates its answer.
  EXPECT_TRUE(d.invoke("app_memory_mb", args, respond));
  EXPECT_GT(g_allocations, before);
}

}  // namespace
}  // namespace orvelle
