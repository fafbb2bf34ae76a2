// The permission gate in the real program under Xvfb: the designer page is
// admitted, pages that the capability does not name are refused, a granted
// command of an unregistered plugin is refused as a missing plugin, and the
// opener refuses addresses outside its scope before anything is opened.
//
// The window starts on the test designer (https://localhost:9443/), which
// navigates to an HTTPS page at port 8081, which navigates to a plain-HTTP page
// at port 8080; each reports what its calls answered.

#include "tests/support/gui/gui_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace panelwright::testing;
using nlohmann::json;

namespace {

constexpr const char* kPages = PW_SOURCE_DIR "/tests/gui/config/pages";

std::optional<json> report_from(const fs::path& reports, const std::string& from) {
  for (const auto& line : read_lines(reports)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("from", "") == from) return j;
  }
  return std::nullopt;
}

TEST(PermissionGate, DecidesByTheCallingPagesOrigin) {
  ASSERT_TRUE(enter_private_namespaces());
  TempDir dir("pw-perm-gui");
  auto ca = TestCa::create(dir.path());
  ASSERT_TRUE(ca) << ca.error();
  ASSERT_TRUE(trust_ca(ca->bundle));
  Xvfb xvfb;
  auto x = xvfb.start();
  ASSERT_TRUE(x) << x.error();
  fs::path reports = dir.path() / "reports.txt";
  HttpsServer designer, other_port, plain;
  for (auto started : {designer.start(kPages, 9443, *ca, reports), other_port.start(kPages, 8081, *ca, reports),
                       plain.start_plain(kPages, 8080, reports)})
    ASSERT_TRUE(started) << started.error();

  TempDir home("pw-perm-home");
  auto child = Child::spawn({PW_BINARY_DIR "/panelwright_test_designer"}, fresh_env(home.path(), xvfb.display()),
                            home.path() / "stdout.txt", home.path() / "stderr.txt");
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(
      wait_until([&] { return report_from(reports, "http://localhost:8080").has_value(); }, std::chrono::seconds(60)))
      << "reports:\n"
      << read_file(reports) << "\nstderr:\n"
      << read_file(home.path() / "stderr.txt");

  json d = *report_from(reports, "designer");
  SCOPED_TRACE(d.dump(1));
  ASSERT_TRUE(d["api"]);
  const json& r = d["results"];
  EXPECT_EQ(r["appName"], json::parse(R"({"ok":true,"value":"panelwright"})"));
  // An own command from the designer passes the gate and reaches the router.
  EXPECT_EQ(r["ownCommand"]["error"], "Command no_such_command not found");
  EXPECT_EQ(r["shellOpen"]["error"], "plugin shell not found");
  EXPECT_EQ(r["openPath"]["error"], "Command plugin:opener|open_path not allowed by ACL");
  EXPECT_EQ(r["caseDiffers"]["error"], "Command plugin:App|name not allowed by ACL");
  EXPECT_EQ(r["openFtp"]["error"], "Not allowed to open url ftp://127.0.0.1/plate.jsonl");
  EXPECT_EQ(r["openWith"]["error"], "Not allowed to open url https://localhost:9443/ with firefox");

  for (const char* origin : {"https://localhost:8081", "http://localhost:8080"}) {
    json p = *report_from(reports, origin);
    SCOPED_TRACE(p.dump(1));
    ASSERT_TRUE(p["api"]);
    EXPECT_EQ(p["results"]["appName"]["error"], "Command plugin:app|name not allowed by ACL");
    EXPECT_EQ(p["results"]["ownCommand"]["error"], "Command no_such_command not allowed by ACL");
  }

  child->kill_now();
}

}  // namespace
