// FTP transfers against one real server (vsftpd when run as root, pyftpdlib
// otherwise), side by side with curl in the same run, interleaved:
//   - download of 1, 64 and 256 MiB to the finished answer text (the JSON of
//     the entry, one number per byte), with the peak memory of the process
//     that did the 64 MiB one, and the marginal cost per MiB between 1 and
//     256 MiB, which the fixed cost of a session does not dilute;
//   - upload of 64 MiB from the content's base64 text.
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
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kSizes[] = {1 * kMiB, 64 * kMiB, 256 * kMiB};
constexpr std::size_t kUploadSize = 64 * kMiB;
constexpr int kRounds = 7;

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
  std::printf("server: %s, rounds: %d (medians)\n", kind == FtpServerProcess::Kind::vsftpd ? "vsftpd" : "pyftpdlib",
              kRounds);

  auto file_name = [](std::size_t size) { return "big" + std::to_string(size / kMiB) + ".bin"; };
  {
    std::string content(kSizes[2], '\0');
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
      auto v = rng();
      std::memcpy(content.data() + i, &v, 8);
    }
    for (std::size_t size : kSizes) {
      testing::write_text(server.root() / file_name(size), content.substr(0, size));
      server.give_to_user(server.root() / file_name(size));
    }
  }  // the children start small

  const std::string netrc = (server.root().parent_path() / "netrc").string();
  testing::write_text(netrc, std::string("machine 127.0.0.1 login ") + FtpServerProcess::kUser + " password " +
                                 FtpServerProcess::kPassword + "\n");
  const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/";
  const fs::path upload_source = server.root() / file_name(kUploadSize);

  constexpr std::size_t kCount = std::size(kSizes);
  std::vector<double> curl_down[kCount], ours_down[kCount], peak_ratio[kCount], extra_ratio[kCount];
  std::vector<double> curl_up, ours_up;
  std::size_t answer_bytes[kCount] = {};
  bool all_downloaded = true;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 0; k < kCount; ++k) {
      const std::string name = file_name(kSizes[k]);
      curl_down[k].push_back(run_curl({"--netrc-file", netrc, "-o", "/dev/null", url + name}));
      auto down = in_child([&] {
        auto start = Clock::now();
        auto answer = runtime::block_on(services::ftp_download_file(args_for(server), "/", name));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!answer) return std::pair{-1.0, std::size_t{0}};
        return std::pair{seconds, answer->json.size()};
      });
      all_downloaded = all_downloaded && down.seconds >= 0;
      ours_down[k].push_back(down.seconds);
      answer_bytes[k] = down.answer_bytes;
      peak_ratio[k].push_back(down.peak_mib * kMiB / kSizes[k]);
      extra_ratio[k].push_back((down.peak_mib - down.baseline_mib) * kMiB / kSizes[k]);
    }

    // curl uploads the file it reads; ours starts from the base64 text.
    curl_up.push_back(run_curl({"--netrc-file", netrc, "-T", upload_source.string(), url + "curl_up.bin"}));
    auto up = in_child([&] {
      std::string text = codec::encode_base64(testing::read_text(upload_source));
      auto start = Clock::now();
      auto done = runtime::block_on(services::ftp_upload_file(args_for(server), "/", "ours_up.bin", std::move(text)));
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      return std::pair{done ? seconds : -1.0, std::size_t{0}};
    });
    ours_up.push_back(up.seconds);
  }
  bool same = testing::read_text(server.root() / "ours_up.bin") == testing::read_text(upload_source);
  if (!all_downloaded) std::printf("A DOWNLOAD FAILED: the figures below are not valid\n");

  for (std::size_t k = 0; k < kCount; ++k) {
    double cd = median(curl_down[k]), od = median(ours_down[k]);
    std::printf("download %3zu MiB  curl %.3f s   ours %.3f s (answer text %zu MiB)   ratio %.2fx%s\n",
                kSizes[k] / kMiB, cd, od, answer_bytes[k] / kMiB, od / cd,
                kSizes[k] == 64 * kMiB ? " (target <= 2.5x)" : "");
    std::printf("                  peak memory %.2fx the file (%.2fx above the process's start)%s\n",
                median(peak_ratio[k]), median(extra_ratio[k]), kSizes[k] == 64 * kMiB ? "   (target <= 4x)" : "");
  }
  const double span = static_cast<double>((kSizes[2] - kSizes[0]) / kMiB);
  const double curl_marginal = (median(curl_down[2]) - median(curl_down[0])) / span;
  const double ours_marginal = (median(ours_down[2]) - median(ours_down[0])) / span;
  std::printf(
      "download  marginal cost per MiB (1 to 256 MiB)  curl %.2f ms   ours %.2f ms   ratio %.2fx (target <= 3x)\n",
      curl_marginal * 1e3, ours_marginal * 1e3, ours_marginal / curl_marginal);
  double cu = median(curl_up), ou = median(ours_up);
  std::printf("upload    %zu MiB  curl %.3f s   ours %.3f s (from base64)   ratio %.2fx (target <= 1.5x)%s\n",
              kUploadSize / kMiB, cu, ou, ou / cu, same ? "" : "   UPLOADED BYTES DIFFER");
  return 0;
}
