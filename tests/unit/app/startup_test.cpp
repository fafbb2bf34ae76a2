/*
 * Checks what the application does before and around its window opens: the fixed title and
 * navigation text, how database errors are quoted, how a failed start exits with status 101, the
 * dedicated context thread, and the out-of-memory report.
 */
#include "src/context_thread.hpp"
#include "src/oom.hpp"
#include "src/setup.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <new>

namespace {

using namespace panelwright;

TEST(SetupTexts, TitleAndNavigation) {
  EXPECT_EQ(window_title(), "PanelWright v0.3.1");
  EXPECT_EQ(navigation_script("https://designer.example/"), "window.location.replace('https://designer.example/');");
}

TEST(SetupTexts, DatabaseErrorIsQuoted) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

// The expected stderr is exactly the message plus one newline, nothing before or after.
TEST(Startup, FailureEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_startup("Failed to setup database: \"x\""), ::testing::ExitedWithCode(101),
              "^Failed to setup database: \"x\"\n$");
}

TEST(Startup, ContextThreadHasItsOwnStackAndName) {
  std::size_t stack = 0;
  char name[32] = {};
  auto ran = run_on_context_thread([&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "gen-app-context");
}

TEST(Startup, OutOfMemoryIsReportedWithTheSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer answers a huge allocation with its own report";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  install_oom_report();
  // volatile keeps the size from being folded at compile time; on a 64-bit size_t, SIZE_MAX / 2 is
  // 9223372036854775807, the number the report must print.
  volatile std::size_t huge = SIZE_MAX / 2;
  EXPECT_DEATH(
      {
        void* p = ::operator new(huge);
        ::operator delete(p);
      },
      "^memory allocation of 9223372036854775807 bytes failed\n$");
  // The nothrow form must also end the process with the report instead of returning null.
  EXPECT_DEATH(
      {
        void* p = ::operator new(huge, std::nothrow);
        ::operator delete(p);
      },
      "memory allocation of 9223372036854775807 bytes failed");
}

}  // namespace
