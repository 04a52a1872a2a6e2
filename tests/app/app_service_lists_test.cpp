// The application's look-ups of the service's tracker and relay lists,
// through the real service client against a scripted service.
#include <gtest/gtest.h>

#include "client/app/app.h"
#include "support/fixture_http.h"

namespace brindlemo::client {
namespace {

// One scripted reply of the service and what both look-ups must make of it. The word FALLBACK
// holds the place of an address under the service's own URL, which is known only once the fixture
// server is up.
struct ListCase {
  const char* name;
  int status;
  std::string body;
  std::vector<std::string> trackers;  // expected GetTrackerUrls; {"FALLBACK"} = server/tracker
  std::string httpTracker;            // "FALLBACK" = server/tracker
};

TEST(AppServiceListsTest, TrackerLookups) {
  const ListCase cases[] = {
      {"mixed list", 200, R"({"success":true,"trackers":["udp://t:1","wss://t","https://t.example/tr","http://h"]})",
       {"udp://t:1", "wss://t", "https://t.example/tr", "http://h"}, "https://t.example/tr"},
      {"no http tracker", 200, R"({"success":true,"trackers":["udp://t:1","wss://t","htt"]})",
       {"udp://t:1", "wss://t", "htt"}, "FALLBACK"},
      {"empty list", 200, R"({"success":true,"trackers":[]})", {}, "FALLBACK"},
      {"service error", 500, R"({"success":false})", {"FALLBACK"}, "FALLBACK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own service and application, so nothing kept from one reply can answer
    // the next.
    testing::FixtureHttpServer service;
    testing::FixtureResponse answer;
    answer.Status = c.status;
    answer.Body = c.body;
    service.SetDefault(answer);
    auto app = CreateBaseApp(utils::Environment{"unittest", service.Url(), "unittest.db"});
    app->ServerRequests = app->subsystems.MakeServerRequests(*app);
    const std::string fallback = service.Url() + "/tracker";
    std::vector<std::string> want = c.trackers;
    if (want == std::vector<std::string>{"FALLBACK"}) want = {fallback};
    EXPECT_EQ(app->GetTrackerUrls(), want);
    EXPECT_EQ(app->GetHttpTrackerUrl(), c.httpTracker == "FALLBACK" ? fallback : c.httpTracker);
  }
}

// The first address listed is the one used; an empty list and a body that does not parse both give
// an empty string.
TEST(AppServiceListsTest, RelayAddressLookup) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"success":true,"forwarders":["10.1.2.3:7000","10.1.2.4:7000"]})", "10.1.2.3:7000"},
      {R"({"success":true,"forwarders":[]})", ""},
      {"not json", ""},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    testing::FixtureHttpServer service;
    testing::FixtureResponse answer;
    answer.Body = body;
    service.SetDefault(answer);
    auto app = CreateBaseApp(utils::Environment{"unittest", service.Url(), "unittest.db"});
    app->ServerRequests = app->subsystems.MakeServerRequests(*app);
    EXPECT_EQ(app->GetForwardServerAddress(), want);
  }
}

}  // namespace
}  // namespace brindlemo::client
