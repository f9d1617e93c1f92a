// Geo history queries without a core process: the Flux text a query becomes, the annotated-CSV reader, and the
// Flux client against a loopback server that answers as an InfluxDB 2 query endpoint does (none is packaged here).
#include <gtest/gtest.h>

#include <chrono>

#include "flux_server.h"
#include "query_fixture.h"
#include "tsdb/flux.h"
#include "tsdb/flux_text.h"
#include "tsdb/query_text.h"

namespace core::tsdb::testing {
namespace {

using namespace std::chrono_literals;

// Parses the query and builds its text with "p" and "core" fixed, so the expected texts in these
// tests name the measurement "p_t1" and the bucket "core/autogen". The query has to be well-formed
// JSON: a malformed one ends in an exception from the parser, not in an error result a test could
// check.
Result<GeoFluxText> Text(const std::string& query) { return BuildGeoFluxText(Json::parse(query), 0, "p", "core"); }

// One JSON member without braces or commas, to be spliced into a query; the surrounding pieces
// must bring the commas. The two bounds carry different offsets on purpose of the check: the end,
// midnight at +08:00, is 2024-01-01T16:00:00Z, so the range spans 16 hours, and both bounds must
// reach the text as they were written.
const char* kRange = R"("where":["time >= '2024-01-01T00:00:00Z'","time < '2024-01-02T00:00:00+08:00'"])";

TEST(FluxText, PipelineOfAGeoQuery) {
  // The raw string needs its own delimiter j, because the field last("lon") contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  auto t = Text(std::string(R"j({"tableId":"t1","id":"r1","fields":["lat","last(\"lon\")"],)j") + kRange +
                R"(,"geo":{"type":"circle","lat":30,"lon":120,"radius":5,"strict":true},
                    "fill":"usePrevious:true","order":"_time","limit":10.6})");
  ASSERT_TRUE(t) << t.error().Text();
  // The whole text is compared, so the order of the stages counts as much as their content: range,
  // field and id filter, region, fill, sort, limit, yield. The limit 10.6 comes out as 11, the
  // aggregate last("lon") filters on the bare field lon, and the id becomes a pattern anchored at
  // both ends.
  EXPECT_EQ(t->text,
            "import \"experimental/geo\"\n\n"
            "from(bucket: \"core/autogen\")\n"
            "  |> range(start: 2024-01-01T00:00:00Z, stop: 2024-01-02T00:00:00+08:00)\n"
            "  |> filter(fn: (r) => r._measurement == \"p_t1\" and ( r._field == \"lat\" or r._field == \"lon\" ) "
            "and r.id =~ /^r1$/)\n"
            "  |> geo.filterRows(region: {lat: 30.000000, lon: 120.000000, radius: 5.000000},strict:true)\n"
            "  |> fill(usePrevious: true)\n"
            "  |> sort(columns: [\"_time\"])\n"
            "  |> limit(n:11)\n"
            "  |> yield()\n");
  EXPECT_EQ(t->record, "r1");
  EXPECT_EQ(t->table, "t1");
  // The fields come back in the caller's spelling, with last("lon") intact, although the filter
  // above uses the bare name.
  EXPECT_EQ(t->fields, (std::vector<std::string>{"lat", "last(\"lon\")"}));

  struct Case {
    const char* geo;
    const char* region;  // empty: no region stage
  };
  // Besides the regular shapes these rows fix what happens to incomplete input. A polygon point
  // without lon gets 0.000000. Points that are not an array, or an unknown type, leave the region
  // stage out instead of failing. A circle whose lat is the text "30" gets 0.000000, as do its
  // absent lon and radius, and a strict that is not a boolean is dropped.
  const Case regions[] = {
      {R"({"type":"box","minLat":1,"minLon":2,"maxLat":3.5,"maxLon":4})",
       "geo.filterRows(region: {minLat: 1.000000, maxLat: 3.500000, minLon: 2.000000, maxLon: 4.000000})\n"},
      {R"({"type":"polygon","points":[{"lat":1,"lon":2},{"lat":3}],"strict":false})",
       "geo.filterRows(region: {points: [{lat:1.000000,lon:2.000000},{lat:3.000000,lon:0.000000}]},strict:false)\n"},
      {R"({"type":"polygon","points":{"lat":1}})", ""},
      {R"({"type":"hexagon"})", ""},
      {R"({"type":"circle","lat":"30","strict":"yes"})",
       "geo.filterRows(region: {lat: 0.000000, lon: 0.000000, radius: 0.000000})\n"},
  };
  for (const auto& c : regions) {
    auto r = Text(std::string(R"({"tableId":"t1","fields":["lat"],)") + kRange + R"(,"geo":)" + c.geo + "}");
    ASSERT_TRUE(r) << c.geo << " " << r.error().Text();
    if (*c.region) {
      EXPECT_NE(r->text.find("  |> " + std::string(c.region)), std::string::npos) << r->text;
    } else {
      EXPECT_EQ(r->text.find("geo.filterRows"), std::string::npos) << r->text;
    }
    // A single field stands in the filter without parentheses of its own; the two fields of the
    // first query above are joined by "or" and need them, since "and" binds tighter.
    EXPECT_NE(r->text.find(" and r._field == \"lat\")"), std::string::npos) << r->text;
    // Whether strict is expected is read from the expected region itself, so rows without it, and
    // rows without a region, also prove that no stray strict argument was written.
    const bool strict = std::string(c.region).find(",strict:") != std::string::npos;
    EXPECT_EQ(r->text.find(",strict:") != std::string::npos, strict) << r->text;
  }
}

TEST(FluxText, ValuesFromTheRequestStayInsideTheirLiterals) {
  // The JSON parser turns the \n in the id into a real line feed and \" into a bare quote, so the
  // builder receives the raw characters and has to escape them itself.
  auto t = Text(std::string(R"j({"tableId":"t\"1","id":"a/b|c.*\n","fields":["\") |> drop(fn: \"${v}"],
                                 "department":["d/1","e|2"],"andDeptId":["x.y"],"andDataId":["a$","b"],)j") +
                kRange + R"(,"geo":{"type":"box"}})");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_NE(t->text.find(R"(r._measurement == "p_t\"1")"), std::string::npos) << t->text;
  // In a Flux string ${ starts an interpolation, so the dollar sign needs escaping as well as the
  // quotes; otherwise v would be evaluated as an expression.
  EXPECT_NE(t->text.find(R"(r._field == "\") |> drop(fn: \"\${v}")"), std::string::npos)
      << t->text;
  EXPECT_NE(t->text.find(R"(r.id =~ /^a\/b\|c\.\*\x{0a}$/)"), std::string::npos) << t->text;
  // The department filter matches anywhere in the value, while the permitted departments and
  // records are anchored per alternative. For the record "a$" this gives ^a\$$: the first dollar
  // sign is the escaped character, the second the anchor. Without the anchors a permitted "b"
  // would also let "abc" through.
  EXPECT_NE(t->text.find(R"( and r.department =~ /d\/1|e\|2/ and ( r.department =~ /^x\.y$/ ) and ( r.id =~ /^a\$$|^b$/ ))"),
            std::string::npos)
      << t->text;
  // Without a department clause records without a department pass the permitted-department test too.
  auto open = Text(std::string(R"({"tableId":"t1","fields":["lat"],"andDeptId":["x"],)") + kRange + R"(,"geo":{}})");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_NE(open->text.find(R"(( r.department =~ /^x$/ or not exists r.department or r.department == "" ))"),
            std::string::npos)
      << open->text;

  // The result includes the enclosing quotes. A dollar sign is escaped just before a brace: ${d}
  // becomes \${d}, while $e stays as it is.
  EXPECT_EQ(FluxString("a\\b\"c${d}$e\n"), R"("a\\b\"c\${d}$e\n")");
  // The slash is escaped because it would end the regular-expression literal, and the control
  // character is written as its hexadecimal code. The enclosing slashes are left to the caller.
  EXPECT_EQ(FluxRegex("a.b/\x01"), R"(a\.b\/\x{01})");
}

TEST(FluxText, RefusesWhatItCannotWriteSafely) {
  struct Case {
    std::string query;
    int64_t code;        // 0: refused as the caller's input (kInvalidInput)
    const char* detail;  // a part of the error's text
  };
  const std::string geo = R"("geo":{"type":"box"})";
  const std::string range = kRange;
  // Absent and empty fields share one code, a field that is not a string has another. An empty
  // list of permitted records or departments is refused, not read as "no restriction". A time must
  // be a literal RFC 3339 time: now(), a blank in place of the T and 30 February fail alike. An
  // end without a start is refused too, since the range has to begin somewhere. For fill and
  // order, free text is refused instead of escaped, as it would stand in the pipeline as code.
  const Case cases[] = {
      {R"({"tableId":"t1",)" + range + "," + geo + "}", 120170008, ""},
      {R"({"tableId":"t1","fields":[],)" + range + "," + geo + "}", 120170008, ""},
      {R"({"tableId":"t1","fields":["lat",2],)" + range + "," + geo + "}", 120170007, ""},
      {R"({"id":"r1","fields":["lat"],)" + range + "," + geo + "}", 120170009, ""},
      {R"({"tableId":"t1","fields":["lat"],"andDataId":[],)" + range + "," + geo + "}", 120170010, ""},
      {R"({"tableId":"t1","fields":["lat"],"andDeptId":[],)" + range + "," + geo + "}", 120170010, ""},
      {R"({"tableId":"t1","fields":["lat"],"where":["time >= now() - 1h"],)" + geo + "}", 120170012, ""},
      {R"({"tableId":"t1","fields":["lat"],"where":["time >= '2024-01-01 00:00:00'"],)" + geo + "}", 120170012, ""},
      {R"({"tableId":"t1","fields":["lat"],"where":["time >= '2024-02-30T00:00:00Z'"],)" + geo + "}", 120170012, ""},
      {R"({"tableId":"t1","fields":["lat"],"where":["time < '2024-01-01T00:00:00Z'"],)" + geo + "}", 0, "开始时间"},
      {R"({"tableId":"t1","fields":["lat"],)" + geo + "}", 0, "开始时间"},
      {R"j({"tableId":"t1","fields":["lat"],"fill":"value: 0) |> to(bucket: \"x\")",)j" + range + "," + geo + "}", 0,
       "fill"},
      {R"({"tableId":"t1","fields":["lat"],"fill":"previous",)" + range + "," + geo + "}", 0, "fill"},
      {R"({"tableId":"t1","fields":["lat"],"order":"_time\"]) |> drop(",)" + range + "," + geo + "}", 0, "order"},
      {R"({"tableId":"t1","fields":["lat"],"order":"time desc",)" + range + "," + geo + "}", 0, "order"},
      {R"({"tableId":"t1","fields":["lat"],"andDataId":[null],)" + range + "," + geo + "}", 0, "andDataId"},
  };
  for (const auto& c : cases) {
    auto t = Text(c.query);
    ASSERT_FALSE(t) << c.query << "\n" << t->text;
    EXPECT_EQ(t.error().code, c.code) << c.query << " " << t.error().Text();
    if (c.code == 0) {
      EXPECT_TRUE(Is(t.error(), ErrorKind::kInvalidInput)) << c.query;
    } else {
      // Refusals with a code of their own must also carry the status 400; those without one are
      // recognised by their kind above.
      EXPECT_EQ(t.error().status, 400) << c.query;
    }
    // An empty detail is found at position 0 of whatever text there is, so for the rows with a
    // code this check passes by itself and the code does the work.
    EXPECT_NE(t.error().Text().find(c.detail), std::string::npos) << c.query << " " << t.error().Text();
  }
  // The counterpart to the refused fills: a negative decimal, blanks around the value and the
  // colon, and a boolean are accepted.
  for (const char* fill : {"value: -1.5", " value :3 ", "usePrevious: true"}) {
    auto t = Text(std::string(R"({"tableId":"t1","fields":["lat"],"fill":")") + fill + "\"," + range + "," + geo + "}");
    EXPECT_TRUE(t) << fill;
  }
}

// ------------------------------------------------------------------------------------------- annotated CSV

struct Read {
  std::vector<FluxRecord> records;
  // Runs parallel to the records: the flag at an index tells whether the record at that index
  // opened a table.
  std::vector<bool> opens;
  Status status;
};

// Feeds the text in chunks of `chunk` bytes.
Read ReadCsv(const std::string& text, size_t chunk) {
  // The status has to start out as success, because the loop below tests it before the first chunk
  // is fed.
  Read out;
  // The callback copies each record, so the results outlive the reader. Returning Ok lets the
  // reader go on.
  FluxCsvReader reader([&](const FluxRecord& r, bool opens) {
    out.records.push_back(r);
    out.opens.push_back(opens);
    return Ok();
  });
  // Stops at the first error, so that a later chunk can't replace it. The last chunk may be
  // shorter, as substr cuts it at the end of the text; a chunk size of 0 would never advance.
  for (size_t at = 0; at < text.size() && out.status; at += chunk) {
    out.status = reader.Feed(std::string_view(text).substr(at, chunk));
  }
  // The end is reported after a clean run only. It is what completes a last row without a line
  // end, and what reveals a quote that was opened and not closed.
  if (out.status) out.status = reader.End();
  return out;
}

TEST(FluxCsv, ReadsTypedTablesFromChunksCutAnywhere) {
  const std::string csv =
      FluxServer::Table({"#datatype,string,long,dateTime:RFC3339Nano,double,unsignedLong,boolean,duration,base64Binary,string",
                         "#group,false,false,false,false,false,false,false,false,true",
                         "#default,_result,,,,,,,,dflt",
                         ",result,table,_time,_value,u,b,d,bin,s",
                         ",,0,2024-01-01T10:00:00.123456789Z,1.5,18446744073709551615,FALSE,1h30m,aGk=,\"a,\"\"b\"\"\r\nc\"",
                         ",,1,2024-01-01T18:00:01+08:00,,,,-5ms,,"}) +
      // The next table without a blank line before its annotations, and a last row without a line end.
      "#datatype,string,long,string\r\n#group,false,false,false\r\n,result,table,x\r\n,,0,y";
  // With one byte at a time the cuts fall between CR and LF, between the two quotes of an escaped
  // quote and inside quoted line ends; with the full size nothing is cut. The outcome must be the
  // same.
  for (size_t chunk : {size_t{1}, size_t{7}, csv.size()}) {
    Read r = ReadCsv(csv, chunk);
    ASSERT_TRUE(r.status) << chunk << " " << r.status.error().Text();
    ASSERT_EQ(r.records.size(), 3u) << chunk;
    const FluxRecord& a = r.records[0];
    // The result cell of the row is empty, so the value comes from the #default row.
    EXPECT_EQ(a.at("result").value, "_result");
    EXPECT_EQ(a.at("table").value, 0);
    EXPECT_EQ(a.at("_time").time->Utc().Format("YYYY-MM-DDThh:mm:ss"), "2024-01-01T10:00:00");
    // The fraction is checked apart from the formatted seconds, to show that all nine digits
    // survive.
    EXPECT_EQ(a.at("_time").time->Nanos(), 123456789);
    EXPECT_EQ(a.at("_value").value, 1.5);
    // This is the largest unsigned 64-bit value; a detour through double would round it.
    EXPECT_EQ(a.at("u").value.get<uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(a.at("b").value, false);
    EXPECT_EQ(a.at("d").value, "1h30m");
    EXPECT_EQ(a.at("s").value, "a,\"b\"\r\nc");
    const FluxRecord& b = r.records[1];
    // 18:00:01 at +08:00 is 10:00:01 UTC, one second after the first record.
    EXPECT_EQ(b.at("_time").time->UnixSeconds(), a.at("_time").time->UnixSeconds() + 1);
    // An empty cell takes the column's default. For _value that is empty as well, which yields
    // null, while s below falls back to "dflt".
    EXPECT_TRUE(b.at("_value").value.is_null());
    EXPECT_EQ(b.at("s").value, "dflt");
    EXPECT_EQ(r.records[2].at("x").value, "y");
    // The first two records differ in their table number. The third has table 0 again, but it
    // follows new annotations and therefore opens a table too.
    EXPECT_EQ(r.opens, (std::vector<bool>{true, true, true})) << chunk;
  }
}

TEST(FluxCsv, EndsWithAnErrorOnWhatItCannotRead) {
  const std::string types = "#datatype,string,long,double\r\n";
  const std::string header = ",result,table,_value\r\n";
  struct Case {
    std::string csv;
    const char* detail;
  };
  // The header has four cells, counting the empty first one, so a row of three or of five is
  // refused. In the error table the message and its reference are joined, giving "... fn (897)".
  // The JSON document fails for its missing annotations, and the last row ends inside a quoted
  // cell.
  const Case cases[] = {
      {"#datatype,string,long,float\r\n" + header + ",,0,1\r\n", "未知的数据类型"},
      {header + ",,0,1\r\n", "#datatype"},
      {types + header + ",,0\r\n", "列"},
      {types + header + ",,0,1,2\r\n", "列"},
      {types + header + ",,x,1\r\n", "table"},
      {types + header + ",,0,abc\r\n", "_value"},
      {"#datatype,string,string\r\n#group,true,true\r\n#default,,\r\n,error,reference\r\n,"
       "\"error calling function \"\"filter\"\": missing required argument fn\",897\r\n",
       "missing required argument fn (897)"},
      {R"({"code":"invalid","message":"bad"})", "#datatype"},
      {types + header + ",,0,\"1", "引号"},
  };
  for (const auto& c : cases) {
    // Chunks of three bytes make sure that errors are also found when the offending cell arrives
    // in pieces.
    Read r = ReadCsv(c.csv, 3);
    ASSERT_FALSE(r.status) << c.csv;
    EXPECT_NE(r.status.error().Text().find(c.detail), std::string::npos) << c.csv << " " << r.status.error().Text();
  }
  // Accepted are a leap day in a leap year, a negative offset with minutes, and fractions of one
  // to nine digits.
  for (const char* t : {"2024-01-01T00:00:00Z", "2024-02-29T23:59:59.5-05:30", "2024-01-01T00:00:00.123456789+08:00"}) {
    EXPECT_TRUE(ParseRfc3339(t)) << t;
  }
  // Each entry breaks one rule: the separator, the missing offset, 29 February in 2023, hour 24, a
  // point without digits, a tenth digit, an offset without a colon. The last two are an expression
  // and a valid time with text behind it, which must not pass on the strength of its beginning.
  for (const char* t : {"2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z",
                        "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00+0800",
                        "now()", "2024-01-01T00:00:00Z) |> drop("}) {
    EXPECT_FALSE(ParseRfc3339(t)) << t;
  }
  // 08:00 at +08:00 is midnight UTC on 2024-01-01: 19723 days of 86400 seconds give 1704067200.
  EXPECT_EQ(ParseRfc3339("2024-01-01T08:00:00+08:00")->UnixSeconds(), 1704067200);
}

// ------------------------------------------------------------------------------------------- the client

const std::string kLatLon = FluxServer::Table({
    "#datatype,string,long,dateTime:RFC3339,double,string,string,string",
    "#group,false,false,false,false,true,true,true",
    "#default,_result,,,,,,",
    ",result,table,_time,_value,_field,_measurement,id",
    ",,0,2024-01-01T10:00:00Z,30.5,lat,p_t1,r1",
    ",,0,2024-01-01T10:00:01Z,30.6,lat,p_t1,r1",
    ",,1,2024-01-01T10:00:00Z,120.5,lon,p_t1,r1",
    ",,1,2024-01-01T10:00:01Z,120.6,lon,p_t1,r1",
});

class FluxClient : public ::testing::Test {
 protected:
  // The login must equal the one given to server_ below, or requests get a 401. The password holds
  // a colon, the character that also separates user and password in Basic credentials. The 1500 ms
  // are the limit the stall test measures against.
  FluxSettings Settings() const { return {"127.0.0.1", server_.Port(), "flux-user", "s3cret:pw", 1500ms}; }
  FluxServer server_{"flux-user", "s3cret:pw"};
};

TEST_F(FluxClient, PostsTheTextAndGathersOneSeriesPerText) {
  // The handler picks its answer by the text of the request. It runs on the server's thread while
  // the server holds its lock, so it works from the request alone and does not call back into
  // server_.
  server_.Answer([](const FluxServer::Request& r) -> FluxServer::Reply {
    if (r.body == "second") {
      // lat only at 10:00:00, lon at both; a text value, a boolean and an unsigned value are skipped; a null counts
      // as 0; a later value of the same second replaces the earlier one.
      return {200, "text/csv", FluxServer::Table({
                                   "#datatype,string,long,dateTime:RFC3339Nano,double,string,string",
                                   "#group,false,false,false,false,true,true",
                                   "#default,_result,,,,,",
                                   ",result,table,_time,_value,_field,_measurement",
                                   ",,0,2024-01-01T10:00:00Z,30.5,lat,p_t1",
                                   ",,1,2024-01-01T10:00:00Z,120.5,lon,p_t1",
                                   ",,1,2024-01-01T10:00:01.2Z,120.6,lon,p_t1",
                                   ",,1,2024-01-01T10:00:01.4Z,120.7,lon,p_t1",
                                   ",,2,2024-01-01T10:00:02Z,,alt,p_t1",
                               }) +
                                   FluxServer::Table({
                                       "#datatype,string,long,dateTime:RFC3339,string,string,string",
                                       "#group,false,false,false,false,true,true",
                                       "#default,_result,,,,,",
                                       ",result,table,_time,_value,_field,_measurement",
                                       ",,3,2024-01-01T10:00:03Z,text,note,p_t1",
                                   })};
    }
    // The text "empty" gets a status 200 without a body, which counts as a valid answer without
    // records, not as a failure.
    return {200, "text/csv", r.body == "empty" ? "" : kLatLon};
  });
  auto found = FindInfluxByFlux(Ctx{}, Settings(), {"first", "second", "empty"});
  ASSERT_TRUE(found) << found.error().Text();
  // A copy taken after the call has returned; the indexes follow the order in which the texts were
  // posted.
  auto got = server_.Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/v2/query");
  EXPECT_EQ(got[0].Header("accept"), "application/csv");
  EXPECT_EQ(got[0].Header("content-type"), "application/vnd.flux");
  EXPECT_EQ(got[0].body, "first");
  Json out = FormatResultFluxToClientResult(*found);
  // In the second entry a field with no record at a time gives null, such as lat at 10:00:01,
  // whereas alt has a record with a null value at 10:00:02 and gives 0.0. The values of 10:00:01.2
  // and 10:00:01.4 share one row, which keeps 120.7. The empty answer still holds its place, as a
  // series with the column time and neither name nor values.
  EXPECT_EQ(out, Json::parse(R"([
    {"statement_id":0,"series":[{"name":"p_t1","columns":["time","lat","lon"],
      "values":[["2024-01-01T10:00:00Z",30.5,120.5],["2024-01-01T10:00:01Z",30.6,120.6]]}]},
    {"statement_id":0,"series":[{"name":"p_t1","columns":["time","lat","lon","alt"],
      "values":[["2024-01-01T10:00:00Z",30.5,120.5,null],["2024-01-01T10:00:01Z",null,120.7,null],
                ["2024-01-01T10:00:02Z",null,null,0.0]]}]},
    {"statement_id":0,"series":[{"columns":["time"]}]}])"))
      << out.dump();
}

TEST_F(FluxClient, FailuresAreReportedNeverAnsweredEmpty) {
  server_.Answer([](const FluxServer::Request& r) -> FluxServer::Reply {
    if (r.body == "error-table") {
      return {200, "text/csv",
              "#datatype,string,string\r\n#group,true,true\r\n#default,,\r\n,error,reference\r\n,"
              "\"compilation failed: error at @1:1-1:5: undefined identifier bad\",\r\n\r\n"};
    }
    // For a JSON error document the detail is the status followed by its message, for another
    // body, like the HTML below, the status followed by the body itself.
    if (r.body == "status") return {500, "application/json", R"({"code":"internal error","message":"panic: x"})"};
    if (r.body == "html") return {502, "text/html", "<html>Bad Gateway</html>"};
    // The status is 200 here, so the failure has to come from the CSV reader, which misses its
    // annotations.
    if (r.body == "json") return {200, "application/json", R"({"results":[]})"};
    return {200, "text/csv", kLatLon};
  });
  struct Case {
    const char* text;
    const char* detail;
  };
  for (const Case& c : {Case{"error-table", "undefined identifier bad"}, Case{"status", "500: panic: x"},
                        Case{"html", "502: <html>Bad Gateway</html>"}, Case{"json", "#datatype"}}) {
    // A text that succeeds goes first: one failing text fails the whole call, and the result
    // already gathered is not returned in part.
    auto found = FindInfluxByFlux(Ctx{}, Settings(), {"ok", c.text});
    ASSERT_FALSE(found) << c.text;
    EXPECT_NE(found.error().Text().find(c.detail), std::string::npos) << found.error().Text();
  }
  // A refused login: the server's own text, the password nowhere in it.
  FluxSettings wrong = Settings();
  // Changes a copy of the settings; the server keeps the right password, so it is the server that
  // refuses.
  wrong.password = "not-the-password";
  auto refused = FindInfluxByFlux(Ctx{}, wrong, {"ok"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("401: unauthorized access"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("not-the-password"), std::string::npos);
  // Settings that name no server, or a host that would change the address.
  for (auto [host, port] : {std::pair{"", 8086}, std::pair{"127.0.0.1", 0}, std::pair{"a@b", 8086},
                            std::pair{"h/x?", 8086}, std::pair{"h\r\nX: 1", 8086}, std::pair{"127.0.0.1", 70000}}) {
    FluxSettings s = Settings();
    s.host = host;
    // The port is checked as a number, not merely for being set: 70000 cut to 16 bits would
    // silently become 4464, another port.
    s.port = port;
    auto r = FindInfluxByFlux(Ctx{}, s, {"ok"});
    ASSERT_FALSE(r) << host;
    EXPECT_NE(r.error().Text().find("Influx 查询flux数据错误"), std::string::npos) << r.error().Text();
  }
}

TEST_F(FluxClient, AStalledOrStoppedServerEndsWithinTheLimit) {
  server_.Stall(true);
  auto started = std::chrono::steady_clock::now();
  auto stalled = FindInfluxByFlux(Ctx{}, Settings(), {"x"});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(Is(stalled.error(), ErrorKind::kDeadline)) << stalled.error().Text();
  // The limit is 1500 ms. The lower bound leaves 100 ms of tolerance and shows that the client
  // really waited; the upper one leaves room for a loaded machine but not for waiting the limit
  // twice.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);
  // The request's own deadline comes first when it is the nearer one.
  Ctx ctx = Ctx{}.WithTimeout(300ms);
  // The clock restarts here, so the bound of 1400 ms separates the request's 300 ms from the
  // client's 1500 ms.
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(FindInfluxByFlux(ctx, Settings(), {"x"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms) << "ended by the request's deadline, not the client's";

  // Stalling is switched off before the stop, so that the server answers again once it is
  // restarted below.
  server_.Stall(false);
  server_.Stop();
  started = std::chrono::steady_clock::now();
  auto stopped = FindInfluxByFlux(Ctx{}, Settings(), {"x"});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrorKind::kConnection)) << stopped.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms) << "refused at once, not at the client's limit";
  server_.Start();
  // The first handler of this test: the requests before it were stalled or refused and needed no
  // answer.
  server_.Answer([](const FluxServer::Request&) { return FluxServer::Reply{200, "text/csv", kLatLon}; });
  EXPECT_TRUE(FindInfluxByFlux(Ctx{}, Settings(), {"x"}));
}

// ------------------------------------------------------------------------------------------- in the translation

class GeoTranslate : public QueryTest {
 protected:
  // Builds a new service for each call on the fixture's dependencies, with its Flux settings
  // pointed at the loopback server. The login must match that of server_ below; the project "p"
  // gives the measurement "p_t1".
  Result<Json> FindGeo(const std::string& list) {
    TsdbDeps d = Deps();
    d.influx.db_name = "core";
    d.influx.flux = {"127.0.0.1", server_.Port(), "flux-user", "s3cret:pw", 1500ms};
    Tsdb service(std::move(d));
    Json queries = Json::parse(list);
    return service.FindQuery(Ctx{}, "p", "root", queries);
  }
  FluxServer server_{"flux-user", "s3cret:pw"};
};

TEST_F(GeoTranslate, GeoQueriesRunAtTheirPositionAndAreShaped) {
  server_.Answer([](const FluxServer::Request& r) {
    // Tells the two geo queries apart by their field filter: the one for temp gets the table
    // below, the other the lat and lon series.
    if (r.body.find(R"(r._field == "temp")") == std::string::npos) return FluxServer::Reply{200, "text/csv", kLatLon};
    return FluxServer::Reply{200, "text/csv",
                             FluxServer::Table({"#datatype,string,long,dateTime:RFC3339,double,string,string",
                                                "#group,false,false,false,false,true,true", "#default,_result,,,,,",
                                                ",result,table,_time,_value,_field,_measurement",
                                                ",,0,2024-01-01T10:00:00Z,12.3456,temp,p_t1"})};
  });
  // The table's data point "temp" keeps 2 decimals: its values are shaped like those of every answer.
  auto r = FindGeo(std::string(R"([{"tableId":"t1","fields":["lat","lon"],)") + kRange + R"(,"geo":{"type":"box"}},
                                   {"tableId":"t1","id":"r1"},
                                   {"tableId":"t1","fields":["temp"],)" + kRange + R"(,"geo":{"type":"box"}}])");
  ASSERT_TRUE(r) << r.error().Text();
  // Two geo queries make two posts, and the plain query between them makes the single text that
  // reaches the driver.
  EXPECT_EQ(server_.Count(), 2u);
  ASSERT_EQ(driver_->texts.size(), 1u);
  ASSERT_EQ((*r)["results"].size(), 3u) << r->dump();
  EXPECT_EQ((*r)["results"][0]["series"][0]["values"][1], Json::parse(R"(["2024-01-01T10:00:01Z",30.6,120.6])"));
  // This is the answer to the third query of the list; 12.3456 was rounded to 12.35.
  EXPECT_EQ((*r)["results"][1]["series"][0]["values"][0], Json::parse(R"(["2024-01-01T10:00:00Z",12.35])"));
  // The plain query is run last, after the geo queries that followed it.
  EXPECT_EQ((*r)["results"][2], Json::parse(R"({"series":null})")) << r->dump();

  // A failure of the server fails the translation under the driver's code; nothing is answered empty.
  server_.SetPassword("changed");
  // The service still sends the old password, so the server answers 401.
  auto refused = FindGeo(std::string(R"([{"tableId":"t1","fields":["lat"],)") + kRange + R"(,"geo":{"type":"box"}}])");
  ASSERT_FALSE(refused);
  // The outer code is the general one of a failed query; the Flux client's own code and the
  // server's words are found in the text.
  EXPECT_EQ(refused.error().code, 120170003);
  EXPECT_NE(refused.error().Text().find("120170011"), std::string::npos) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("unauthorized access"), std::string::npos) << refused.error().Text();
}

}  // namespace
}  // namespace core::tsdb::testing
