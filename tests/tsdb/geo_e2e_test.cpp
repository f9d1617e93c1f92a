// Geo history queries through the running binary: plain queries go to an influxd of the test's own, geo queries as
// Flux to a loopback server that answers as an InfluxDB 2 query endpoint does (no InfluxDB 2 server is packaged
// for the distribution) and records what it receives; the server stalled and stopped, a refused login, hostile
// values.
#include <future>

#include "flux_server.h"
#include "history_fixture.h"

namespace core::tsdb::testing {
namespace {

constexpr const char* kFluxUser = "flux-user";
constexpr const char* kFluxPassword = "flux:Pass-1";

// lat and lon of r1 at 10:00:00 and 10:00:01; without lat at 10:00:01 when `lat_gap`.
std::string LatLon(bool lat_gap) {
  std::vector<std::string> lines = {"#datatype,string,long,dateTime:RFC3339,double,string,string,string",
                                    "#group,false,false,false,false,true,true,true",
                                    "#default,_result,,,,,,",
                                    ",result,table,_time,_value,_field,_measurement,id",
                                    ",,0,2024-01-01T10:00:00Z,30.5,lat,m,r1"};
  if (!lat_gap) lines.push_back(",,0,2024-01-01T10:00:01Z,30.6,lat,m,r1");
  lines.push_back(",,1,2024-01-01T10:00:00Z,120.5,lon,m,r1");
  lines.push_back(",,1,2024-01-01T10:00:01Z,120.6,lon,m,r1");
  return FluxServer::Table(lines);
}

// The text with its string and regular-expression literals blanked, so that only the code is left.
std::string Code(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool regex = c == '/' && out.size() >= 3 && out.substr(out.size() - 3) == "=~ ";
    if (c == '"' || regex) {
      const char end = c;
      out += c;
      for (++i; i < text.size() && text[i] != end; ++i) {
        if (text[i] == '\\') ++i;
      }
      out += end;
      continue;
    }
    out += c;
  }
  return out;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const char* kRange = R"("where":["time >= '2024-01-01T00:00:00Z'","time < '2024-01-02T00:00:00Z'"])";

class GeoE2E : public History {
 public:
  static void SetUpTestSuite() {
    flux_ = new FluxServer(kFluxUser, kFluxPassword);
    flux_->Answer([](const FluxServer::Request&) { return FluxServer::Reply{200, "text/csv", LatLon(false)}; });
    // Keys in any letter case, as every key.
    // Long enough that a plain query of another request surely ends while a geo query waits for its stalled
    // server, on a loaded machine too.
    tsdb_timeout_ = 5;
    extra_config_ = fmt::format("influx:\n  host: 127.0.0.1\n  PORT: {}\n  userName: {}\n  Password: \"{}\"\n",
                                flux_->Port(), kFluxUser, kFluxPassword);
    History::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    History::TearDownTestSuite();
    delete flux_;
    flux_ = nullptr;
  }

  static Answer Geo(const std::string& geo, const std::string& extra = "") {
    return Query(root_, std::string(R"([{"tableId":"t1","id":"r1","fields":["lat","lon"],)") + kRange + extra +
                            R"(,"geo":)" + geo + "}]");
  }
  static inline FluxServer* flux_ = nullptr;
};

TEST_F(GeoE2E, ACircleIsOneFluxPostAndComesBackAsOneSeries) {
  const size_t before = flux_->Count();
  auto r = Geo(R"({"type":"circle","lat":30,"lon":120,"radius":5,"strict":true})");
  ASSERT_EQ(r.status, 200) << r.text;
  auto got = flux_->Received();
  ASSERT_EQ(got.size(), before + 1);
  const auto& req = got.back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v2/query");
  EXPECT_EQ(req.Header("accept"), "application/csv");
  EXPECT_EQ(req.Header("content-type"), "application/vnd.flux");
  EXPECT_EQ(req.Header("authorization"), "Basic " + FluxServer::Base64(std::string(kFluxUser) + ":" + kFluxPassword));
  EXPECT_TRUE(req.body.starts_with("import \"experimental/geo\"\n")) << req.body;
  EXPECT_NE(req.body.find("from(bucket: \"" + db_ + "/autogen\")"), std::string::npos) << req.body;
  EXPECT_NE(req.body.find("r._measurement == \"" + project_ + "_t1\""), std::string::npos) << req.body;
  EXPECT_NE(req.body.find("range(start: 2024-01-01T00:00:00Z, stop: 2024-01-02T00:00:00Z)"), std::string::npos)
      << req.body;
  EXPECT_NE(req.body.find("geo.filterRows(region: {lat: 30.000000, lon: 120.000000, radius: 5.000000},strict:true)"),
            std::string::npos)
      << req.body;
  ASSERT_EQ(r.body["results"].size(), 1u) << r.text;
  const Json& s = r.body["results"][0]["series"][0];
  EXPECT_EQ(s["columns"], Json::parse(R"(["time","lat","lon"])")) << r.text;
  EXPECT_EQ(s["values"], Json::parse(R"([["2024-01-01T10:00:00Z",30.5,120.5],["2024-01-01T10:00:01Z",30.6,120.6]])"))
      << r.text;

  // A box without strict; lat missing at 10:00:01 leaves its cell null.
  flux_->Answer([](const FluxServer::Request&) { return FluxServer::Reply{200, "text/csv", LatLon(true)}; });
  auto box = Geo(R"({"type":"box","minLat":29,"minLon":119,"maxLat":31,"maxLon":121})");
  flux_->Answer([](const FluxServer::Request&) { return FluxServer::Reply{200, "text/csv", LatLon(false)}; });
  ASSERT_EQ(box.status, 200) << box.text;
  const std::string body = flux_->Received().back().body;
  EXPECT_NE(body.find("geo.filterRows(region: {minLat: 29.000000, maxLat: 31.000000, minLon: 119.000000, "
                      "maxLon: 121.000000})"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find(",strict:"), std::string::npos) << body;
  EXPECT_EQ(box.body["results"][0]["series"][0]["values"][1], Json::parse(R"(["2024-01-01T10:00:01Z",null,120.6])"))
      << box.text;
}

TEST_F(GeoE2E, TwoGeoQueriesAndAPlainOneAreTwoFluxTextsAndOneStatement) {
  const size_t before = flux_->Count();
  const size_t log = influx_->LogSize();
  auto r = Query(root_, std::string(R"([{"tableId":"t1","id":"r1","fields":["lat","lon"],)") + kRange +
                            R"(,"geo":{"type":"box"}},
                               {"tableId":"t1","id":"r1","fields":["lat"],)" + kRange +
                            R"(,"geo":{"type":"polygon","points":[{"lat":1,"lon":2},{"lat":3,"lon":4},{"lat":5,"lon":2}]}},
                               {"tableId":"t1","id":"r1","where":["time <= '2024-01-01T00:00:00Z'"]}])");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(flux_->Count(), before + 2);
  EXPECT_EQ(influx_->QueryPostsSince(log, 1), 1);
  ASSERT_EQ(r.body["results"].size(), 3u) << r.text;
  EXPECT_EQ(r.body["results"][0]["series"][0]["columns"], Json::parse(R"(["time","lat","lon"])")) << r.text;
  EXPECT_EQ(r.body["results"][1]["series"][0]["columns"], Json::parse(R"(["time","lat","lon"])")) << r.text;
  EXPECT_NE(flux_->Received().back().body.find(
                "{points: [{lat:1.000000,lon:2.000000},{lat:3.000000,lon:4.000000},{lat:5.000000,lon:2.000000}]}"),
            std::string::npos);
  // The plain query's answer, shaped as always (temp keeps 2 decimals).
  EXPECT_EQ(r.body["results"][2]["series"][0]["values"][0],
            Json::parse(R"(["2024-01-01T08:00:00.000+08:00","r1",12.346,12.35])"))
      << r.text;
}

TEST_F(GeoE2E, RefusalsAndServerErrorsAreAnsweredNeverEmpty) {
  auto no_fields = Query(root_, std::string(R"([{"tableId":"t1",)") + kRange + R"(,"geo":{"type":"box"}}])");
  EXPECT_EQ(no_fields.status, 400) << no_fields.text;
  EXPECT_EQ(no_fields.Code(), 120170003) << no_fields.text;
  EXPECT_NE(no_fields.Detail().find("120170008"), std::string::npos) << no_fields.text;

  // The server refuses the login with its error document: its text reaches the caller, not an empty series.
  flux_->SetPassword("another-password");
  auto refused = Geo(R"({"type":"box"})");
  flux_->SetPassword(kFluxPassword);
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_EQ(refused.Code(), 120170003) << refused.text;
  EXPECT_NE(refused.Detail().find("120170011"), std::string::npos) << refused.text;
  EXPECT_NE(refused.Detail().find("unauthorized access"), std::string::npos) << refused.text;
  EXPECT_EQ(refused.text.find(kFluxPassword), std::string::npos);

  // An error table of the server.
  flux_->Answer([](const FluxServer::Request&) {
    return FluxServer::Reply{200, "text/csv",
                             "#datatype,string,string\r\n#group,true,true\r\n#default,,\r\n,error,reference\r\n,"
                             "\"failed to initialize execute state: bucket not found\",\r\n\r\n"};
  });
  auto table = Geo(R"({"type":"box"})");
  flux_->Answer([](const FluxServer::Request&) { return FluxServer::Reply{200, "text/csv", LatLon(false)}; });
  EXPECT_EQ(table.status, 400) << table.text;
  EXPECT_NE(table.Detail().find("bucket not found"), std::string::npos) << table.text;
  // Nothing of this goes to the standard output but the log, and the password into neither.
  const std::string out = core_->Stdout() + core_->Stderr();
  EXPECT_EQ(out.find("Query error"), std::string::npos);
  EXPECT_EQ(out.find(kFluxPassword), std::string::npos);
}

TEST_F(GeoE2E, HostileValuesStayInsideTheirLiteralsAndRefusedOnesSendNothing) {
  auto r = Query(root_, std::string(R"j([{"tableId":"t1","id":"a/b|c.*","fields":["\") |> drop(","lat"],)j") + kRange +
                            R"(,"geo":{"type":"box"}}])");
  ASSERT_EQ(r.status, 200) << r.text;
  const std::string text = flux_->Received().back().body;
  EXPECT_NE(text.find(R"(r.id =~ /^a\/b\|c\.\*$/)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(r._field == "\") |> drop(")"), std::string::npos) << text;
  // Outside the literals the pipeline has exactly its own stages.
  const std::string code = Code(text);
  EXPECT_EQ(Count(code, "|>"), 4u) << code;
  EXPECT_EQ(code.find("drop"), std::string::npos) << code;

  const size_t before = flux_->Count();
  for (const std::string& extra : {std::string(R"j(,"fill":"value: 0) |> to(bucket: \"x\")")j"),
                                   std::string(R"j(,"order":"_time\"]) |> to(bucket: \"x\") |> sort(columns: [\"a")j")}) {
    auto refused = Geo(R"({"type":"box"})", extra);
    EXPECT_EQ(refused.status, 400) << extra << " " << refused.text;
    EXPECT_EQ(refused.Code(), 120170003) << refused.text;
  }
  auto now = Query(root_, R"j([{"tableId":"t1","fields":["lat"],"where":["time >= now()"],"geo":{"type":"box"}}])j");
  EXPECT_EQ(now.status, 400) << now.text;
  EXPECT_NE(now.Detail().find("120170012"), std::string::npos) << now.text;
  auto no_start = Query(root_, R"([{"tableId":"t1","fields":["lat"],"geo":{"type":"box"}}])");
  EXPECT_EQ(no_start.status, 400) << no_start.text;
  EXPECT_EQ(flux_->Count(), before);

  // An ordinary user's query is narrowed to his records in the Flux text as in every statement.
  auto narrowed = Query(u1_.token, std::string(R"([{"tableId":"t1","fields":["lat"],)") + kRange +
                                       R"(,"geo":{"type":"box"},"andDataId":["r1","r2"]}])");
  ASSERT_EQ(narrowed.status, 200) << narrowed.text;
  const std::string sent = flux_->Received().back().body;
  EXPECT_NE(sent.find(R"( and ( r.id =~ /^r1$/ ))"), std::string::npos) << sent;
}

TEST_F(GeoE2E, AStalledOrStoppedFluxServerIsAnsweredAndPlainQueriesGoOn) {
  const std::string plain = R"([{"tableId":"t1","id":"r1","where":["time <= '2024-01-01T00:00:00Z'"]}])";
  // Once before, so that the plain query below finds the process warm (its first query reads the data points).
  ASSERT_EQ(Query(root_, plain).status, 200);
  const std::chrono::seconds timeout(tsdb_timeout_);
  flux_->Stall(true);
  const size_t received = flux_->Received().size();
  auto started = std::chrono::steady_clock::now();
  auto stalled = std::async(std::launch::async, [] { return Geo(R"({"type":"box"})"); });
  // The geo query is at its server (which reads and records it, and never answers).
  ASSERT_TRUE(WaitUntil([&] { return flux_->Received().size() > received; }));
  // Another request's plain query meanwhile.
  auto meanwhile = Query(root_, plain);
  EXPECT_EQ(meanwhile.status, 200) << meanwhile.text;
  // ... answered while the geo query still waits for its server.
  EXPECT_NE(stalled.wait_for(0s), std::future_status::ready)
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
      << " ms";
  auto geo = stalled.get();
  auto took = std::chrono::steady_clock::now() - started;
  flux_->Stall(false);
  EXPECT_EQ(geo.status, 400) << geo.text;
  EXPECT_EQ(geo.Code(), 120170003) << geo.text;
  EXPECT_NE(geo.Detail().find("120170011"), std::string::npos) << geo.text;
  // Answered while its server still stalled: by the time limit, not before it ran out.
  EXPECT_GE(took, timeout - 500ms);

  // A server that refuses the connection is answered at once: before the time limit a stalled one waits out.
  flux_->Stop();
  started = std::chrono::steady_clock::now();
  auto stopped = Geo(R"({"type":"box"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, timeout);
  EXPECT_EQ(stopped.status, 400) << stopped.text;
  // The server that could not be reached is not named to the caller.
  EXPECT_EQ(stopped.text.find("127.0.0.1"), std::string::npos) << stopped.text;
  EXPECT_EQ(Query(root_, plain).status, 200);

  flux_->Start();
  auto back = Geo(R"({"type":"box"})");
  EXPECT_EQ(back.status, 200) << back.text;
}

}  // namespace
}  // namespace core::tsdb::testing
