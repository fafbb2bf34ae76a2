// FTP transfers of 64 MiB against one real server (vsftpd when run as root,
// pyftpdlib otherwise), side by side with curl in the same run:
//   - download to the finished answer text (the JSON of the entry, one number
//     per byte), with the peak memory of the process that did it;
//   - upload from the content's base64 text.
// Each of our transfers runs in a fresh child process so its peak memory is
// its own. Prints medians and ratios; never passes or fails on time.
#include "platform/codec/base64.hpp"
#include "src/services/ftp_service.hpp"
#include "tests/peers/ftp/ftp_servers.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

using namespace panelwright;
using panelwright::testing::FtpServerProcess;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = 64u * 1024 * 1024;
constexpr int kRounds = 3;

struct ChildResult {
  double seconds = -1;
  double baseline_mib = 0;  // resident memory before the transfer
  double peak_mib = 0;      // the process's peak resident memory
  std::size_t answer_bytes = 0;
};

double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return 0;
}

FtpConnectionArgs args_for(const FtpServerProcess& server) {
  return FtpConnectionArgs{"127.0.0.1", server.port(), FtpServerProcess::kUser, FtpServerProcess::kPassword, 30};
}

// Runs `work` in a child process with standard output silenced; `work`
// returns the seconds it measured and the size of what it produced.
template <class Work>
ChildResult in_child(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::freopen("/dev/null", "w", stdout);
    ChildResult r;
    r.baseline_mib = status_mib("VmRSS:");
    auto [seconds, bytes] = work();
    r.seconds = seconds;
    r.answer_bytes = bytes;
    r.peak_mib = status_mib("VmHWM:");
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult r;
  if (::read(fds[0], &r, sizeof r) != sizeof r) r.seconds = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return r;
}

double run_curl(const std::vector<std::string>& args) {
  auto start = Clock::now();
  std::string command = "curl -s -S";
  for (const auto& a : args) command += " '" + a + "'";
  int rc = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return rc == 0 ? seconds : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto kind = FtpServerProcess::unavailable(FtpServerProcess::Kind::vsftpd) ? FtpServerProcess::Kind::pyftpdlib
                                                                              : FtpServerProcess::Kind::vsftpd;
  if (auto why = FtpServerProcess::unavailable(kind)) {
    std::printf("skipped: %s\n", why->c_str());
    return 0;
  }
  if (std::system("command -v curl >/dev/null") != 0) {
    std::printf("skipped: curl is not installed (scripts/deps/ftp.txt)\n");
    return 0;
  }
  FtpServerProcess server(kind);
  if (!server.running()) {
    std::printf("skipped: %s\n", server.failure().c_str());
    return 0;
  }
  std::printf("server: %s, file: %zu MiB, rounds: %d (medians)\n",
              kind == FtpServerProcess::Kind::vsftpd ? "vsftpd" : "pyftpdlib", kSize >> 20, kRounds);

  std::string content(kSize, '\0');
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    auto v = rng();
    std::memcpy(content.data() + i, &v, 8);
  }
  testing::write_text(server.root() / "big.bin", content);
  server.give_to_user(server.root() / "big.bin");
  std::string().swap(content);  // the children start small

  const std::string netrc = (server.root().parent_path() / "netrc").string();
  testing::write_text(netrc, std::string("machine 127.0.0.1 login ") + FtpServerProcess::kUser + " password " +
                                 FtpServerProcess::kPassword + "\n");
  const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/";

  std::vector<double> curl_down, ours_down, curl_up, ours_up, peak_ratio, extra_ratio;
  std::size_t answer_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    curl_down.push_back(run_curl({"--netrc-file", netrc, "-o", "/dev/null", url + "big.bin"}));
    auto down = in_child([&] {
      auto start = Clock::now();
      auto entry = runtime::block_on(services::ftp_download_file(args_for(server), "/", "big.bin"));
      if (!entry) return std::pair{-1.0, std::size_t{0}};
      std::string answer = services::ftp_entry_to_json(*entry);
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      return std::pair{seconds, answer.size()};
    });
    ours_down.push_back(down.seconds);
    answer_bytes = down.answer_bytes;
    peak_ratio.push_back(down.peak_mib * 1024 * 1024 / kSize);
    extra_ratio.push_back((down.peak_mib - down.baseline_mib) * 1024 * 1024 / kSize);

    // curl uploads the file it reads; ours starts from the base64 text.
    curl_up.push_back(run_curl({"--netrc-file", netrc, "-T", (server.root() / "big.bin").string(), url + "curl_up.bin"}));
    auto up = in_child([&] {
      std::string text = codec::encode_base64(testing::read_text(server.root() / "big.bin"));
      auto start = Clock::now();
      auto done = runtime::block_on(services::ftp_upload_file(args_for(server), "/", "ours_up.bin", std::move(text)));
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      return std::pair{done ? seconds : -1.0, std::size_t{0}};
    });
    ours_up.push_back(up.seconds);
  }
  bool same = testing::read_text(server.root() / "ours_up.bin") == testing::read_text(server.root() / "big.bin");

  double cd = median(curl_down), od = median(ours_down), cu = median(curl_up), ou = median(ours_up);
  std::printf("download  curl %.3f s   ours %.3f s (answer text %zu MiB)   ratio %.2fx (target <= 3x)\n", cd, od,
              answer_bytes >> 20, od / cd);
  std::printf("download  peak memory %.2fx the file size (%.2fx above the process's start)   (target <= 5x)\n",
              median(peak_ratio), median(extra_ratio));
  std::printf("upload    curl %.3f s   ours %.3f s (from base64)   ratio %.2fx (target <= 2x)%s\n", cu, ou, ou / cu,
              same ? "" : "   UPLOADED BYTES DIFFER");
  return 0;
}
