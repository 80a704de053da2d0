// A process that used the WebRTC module ends without OpenSSL's own exit clean-up: the
// pipeline's streaming threads may still be ending at that moment, and the clean-up would
// free their OpenSSL state under them.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "glib_loop.hpp"

namespace {

void report_clean_up() { std::fputs("OpenSSL cleaned up at exit\n", stderr); }

// The process under test is a fresh one (the death-test machinery runs the program again
// for this case alone), so threads left by other cases cannot hold locks in it.
TEST(WebrtcProcessExit, OpenSslStateIsLeftToTheEndingProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vurn_webrtc::detail::glib_init();  // GStreamer and the loop thread, as during a session
        unsigned char bytes[16];
        bool used = false;
        std::thread([&] { used = RAND_bytes(bytes, sizeof bytes) == 1; }).join();  // per-thread state
        OPENSSL_atexit(report_clean_up);  // called by OpenSSL's clean-up, if it runs
        std::exit(used ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("cleaned up")));
}

}  // namespace
