// The MQTT bridge and the opener through the page in the real window: the
// program is sent to a designer page of this test's own that talks to a
// mosquitto broker of its own, and clicks links whose openings a test desktop
// entry records instead of performing. Private mount and network namespaces
// keep the designer's fixed port and the broker to this executable.

#include "tests/support/gui/gui_harness.hpp"
#include "tests/support/mosquitto.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using nlohmann::json;
namespace t = panelwright::testing;

namespace {

// The port the HTTPS server serves the generated page on; the test later expects the window to
// still be at this address.
constexpr int kDesignerPort = 9443;
// The title find_windows matches to find the program's window when the test closes it.
const char* kTitle = "PanelWright v0.3.1";

// State shared by every test of the suite, built once in SetUpTestSuite. Members are destroyed in
// reverse order, so the temporary directory is removed last, after the broker, server and Xvfb.
struct Suite {
  t::TempDir dir{"pw-plugins-gui"};
  t::Xvfb xvfb;
  t::TestCa ca;
  t::HttpsServer server;
  std::unique_ptr<t::Mosquitto> broker;
  fs::path reports;
  std::string error;
};
Suite* suite = nullptr;

class PluginsInWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite = new Suite;
    // A set-up step cannot fail a test from here, so the first failure is stored and the remaining
    // steps are skipped; SetUp then fails each test with it.
    auto fail = [](std::string e) { suite->error = std::move(e); };
    // Entered first, so Xvfb, the broker and the server all start inside the private namespaces.
    if (auto r = t::enter_private_namespaces(); !r) return fail(r.error());
    auto ca = t::TestCa::create(suite->dir.path());
    if (!ca) return fail(ca.error());
    suite->ca = *ca;
    if (auto r = t::trust_ca(ca->bundle); !r) return fail(r.error());
    if (auto r = suite->xvfb.start(); !r) return fail(r.error());
    suite->broker = std::make_unique<t::Mosquitto>("plugins-gui", false);

    // The page, with the broker's port written in.
    fs::path pages = suite->dir.path() / "pages";
    fs::create_directories(pages);
    std::string page = t::read_text(PW_SOURCE_DIR "/tests/gui/plugins/pages/index.html");
    const std::string mark = "__BROKER_PORT__";
    // The broker's port is known only once it runs, so it is written over the marker in a copy of
    // the page rather than in the source file.
    page.replace(page.find(mark), mark.size(), std::to_string(suite->broker->plain_port()));
    std::ofstream(pages / "index.html") << page;

    suite->reports = suite->dir.path() / "reports.txt";
    // Started last, from the generated directory rather than the source one, with the page's
    // reports appended to the reports file.
    if (auto r = suite->server.start(pages, kDesignerPort, suite->ca, suite->reports); !r) return fail(r.error());
  }
  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }
  void SetUp() override { ASSERT_EQ(suite->error, "") << "the gui test environment could not be set up"; }
};

// A desktop entry in the program's own XDG folders that records what it is
// asked to open.
fs::path install_recorder(const fs::path& home) {
  fs::path launches = home / "launches.txt";
  fs::path script = home / "record.sh";
  // The script appends its first argument, the address it was asked to open, as one line to
  // launches.txt.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << launches.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(home / ".local/share/applications");
  // %u hands the opened address to the script; the entry claims https and mailto links, and
  // mimeapps.list below makes it their default handler.
  std::ofstream(home / ".local/share/applications/pw-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=pw-recorder.desktop\n"
         "x-scheme-handler/mailto=pw-recorder.desktop\n";
  return launches;
}

// The first report line whose from is "top"; lines that fail to parse are skipped instead of
// throwing.
std::optional<json> top_report() {
  for (const auto& line : t::read_lines(suite->reports)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("from", "") == "top") return j;
  }
  return std::nullopt;
}

TEST_F(PluginsInWindow, MqttRoundTripAndExternalLinks) {
  t::TempDir home("pw-plugins-home");
  auto env = t::fresh_env(home.path(), suite->xvfb.display());
  fs::path launches = install_recorder(home.path());
  auto child = t::Child::spawn({PW_BINARY_DIR "/panelwright_test_designer"}, env, home.path() / "out.txt",
                               home.path() / "err.txt");
  ASSERT_TRUE(child) << child.error();
  // The page writes its report once all its calls are done; 90 seconds covers program start-up and
  // the broker round trip.
  ASSERT_TRUE(t::wait_until([] { return top_report().has_value(); }, std::chrono::seconds(90)))
      << "no report from the test page\nstderr:\n"
      << t::read_file(home.path() / "err.txt");
  json report = *top_report();
  ASSERT_TRUE(report.contains("results")) << report.dump();
  const json& r = report["results"];
  SCOPED_TRACE(r.dump(1));

  EXPECT_EQ(r["connect"], json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(r["connectEvent"], json::parse(R"({"id":"page","event":{"connect":[]}})"));
  EXPECT_EQ(r["subscribe"], json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(r["publish"], json::parse(R"({"ok":true,"value":null})"));
  const json& m = r["message"]["event"]["message"];
  EXPECT_EQ(m["topic"], "gui/hello");
  EXPECT_EQ(m["payload"], json::parse("[104,105]"));
  EXPECT_EQ(m["qos"], 1);
  EXPECT_EQ(m["dup"], false);
  EXPECT_EQ(m["retain"], false);
  // Its exact value is not fixed; only that the QoS 1 delivery carries one above 0.
  EXPECT_GT(m["pkid"].get<int>(), 0);
  EXPECT_EQ(r["qos3"], json::parse(R"({"ok":false,"error":"Invalid QoS"})"));
  // QoS 3 passes argument parsing and is refused by the bridge, while 256 does not fit the u8
  // argument and is refused before the bridge sees it.
  EXPECT_EQ(r["qos256"]["error"],
            "invalid args `qos` for command `subscribe`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(r["disconnect"], json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(r["afterDisconnect"]["error"], "ID page not connected.");
  EXPECT_EQ(r["unreachable"], json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(r["unreachableEvent"], json::parse(R"({"id":"gone","event":{"disconnect":[]}})"));
  EXPECT_EQ(r["pageEvents"], json::parse(R"(["connect","message"])"));

  // Only the ctrlOther and blankOther clicks are expected to reach the opener; every other case
  // must leave it untouched, and the page itself stays on the designer address.
  EXPECT_EQ(r["links"], json::parse(R"({"ctrlOther":true,"blankOther":true,"plainOther":false,"sameOrigin":false,
                                        "ftpScheme":false,"ctrlAlt":false,"secondButton":false})"));
  EXPECT_EQ(r["location"], "https://localhost:9443/");
  ASSERT_TRUE(t::wait_until([&] { return t::read_lines(launches).size() >= 2; }, std::chrono::seconds(10)))
      << t::read_file(home.path() / "err.txt");
  auto opened = t::read_lines(launches);
  // The two openings may be logged in either order, so the lines are sorted before comparing.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/ctrl", "mailto:someone@example.invalid"}));

  auto windows = t::find_windows(suite->xvfb.display(), kTitle);
  ASSERT_EQ(windows.size(), 1u);
  // Closing the window as a user would must end the program with status 0 within 20 seconds.
  ASSERT_TRUE(t::request_close(suite->xvfb.display(), windows[0].id));
  auto status = child->wait(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the program did not end when its window closed";
  EXPECT_EQ(*status, 0) << t::read_file(home.path() / "err.txt");
}

}  // namespace
