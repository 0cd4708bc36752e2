// Descriptor numbers above 1,024: a process that already holds 1,100 descriptors gives the
// library's listening socket, its wake-ups and every accepted socket numbers past the range a
// select() bit set can hold. A whole exchange must still work (and, in the ASan build, touch no
// memory out of bounds).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "reliability_support.h"

namespace reliability {
namespace {

constexpr int kHeld = 1100;
constexpr rlim_t kWantedLimit = 4096;

class HeldDescriptors {
 public:
  explicit HeldDescriptors(int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      m_fds.push_back(fd);
    }
  }
  ~HeldDescriptors() {
    for (int fd : m_fds) ::close(fd);
  }
  int Count() const { return static_cast<int>(m_fds.size()); }

 private:
  std::vector<int> m_fds;
};

TEST(HighDescriptors, ExchangeWorksWithDescriptorsAbove1024) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit original = limit;
  if (limit.rlim_cur < kWantedLimit) {
    limit.rlim_cur = std::min<rlim_t>(kWantedLimit, limit.rlim_max);
    if (limit.rlim_max < kWantedLimit && ::geteuid() == 0) limit.rlim_cur = limit.rlim_max = kWantedLimit;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < static_cast<rlim_t>(kHeld + 64)) {
    GTEST_SKIP() << "RLIMIT_NOFILE cannot be raised above " << limit.rlim_cur;
  }

  {
    HeldDescriptors held(kHeld);
    ASSERT_EQ(held.Count(), kHeld);
    dralo_test::ScopedServer server(1);
    ASSERT_TRUE(server.WaitListening());

    TestClient client;
    ASSERT_TRUE(client.Connect(server.BasePort()));
    EXPECT_GT(client.Fd(), 1024);
    ASSERT_TRUE(client.ReadGreeting());
    ASSERT_TRUE(client.Send(dralo_test::Frame(CloseOutput(1))));
    auto status = client.ReadFrameOfType(1);
    ASSERT_TRUE(status);
    auto decoded = dralo_test::DecodeStatus(*status);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->outputs, 0x01u);
    ASSERT_TRUE(client.Send(dralo_test::Frame(UsageRequest())));
    auto usage = client.ReadFrameOfType(8);
    ASSERT_TRUE(usage);
    EXPECT_TRUE(usage->crcOk);
    EXPECT_EQ(GetOutputs(0), 0x0001);

    // The library's sockets (listener, the accepted client) are numbered above 1,024 too.
    std::vector<int> sockets = SocketDescriptors();
    const int above = static_cast<int>(
        std::count_if(sockets.begin(), sockets.end(), [](int fd) { return fd > 1024; }));
    const int highest = sockets.empty() ? -1 : *std::max_element(sockets.begin(), sockets.end());
    EXPECT_GE(above, 3) << "listener, accepted socket and client";
    Figure("HighDescriptors", "held=%d nofile_limit=%llu client_fd=%d sockets_above_1024=%d "
           "highest_socket_fd=%d open_fds=%d",
           held.Count(), static_cast<unsigned long long>(limit.rlim_cur), client.Fd(), above,
           highest, dralo_test::OpenDescriptorCount());
  }
  ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace reliability
